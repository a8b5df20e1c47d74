// The extraction with the system calls that tests replace: only a stand-in for the flush shows it
// made on every extracted file while the file is still open, or failing; one for the hard link
// shows the copy a refused link leaves to.
#pragma once

#include <windows.h>

#include "installer/extract_package.h"
#include "platform/flush_file.h"

namespace kavrel {

struct ExtractionCalls {
  decltype(&FlushFileBuffers) flush = &flush_file;  // every extracted or copied file, before its handle is closed
  decltype(&CreateHardLinkW) hard_link = &CreateHardLinkW;  // a reused file's name in the staging tree
};

// extract_package from the file `zip_path`, with `calls` in place of the system's, and the
// entries `reuse` names (when given) placed from the old game.
Result<TempDir> extract_package(std::u16string_view zip_path, std::u16string_view work_dir,
                                std::string_view start_path, const ExtractionCalls& calls,
                                const ReusePlan* reuse = nullptr);

}  // namespace kavrel
