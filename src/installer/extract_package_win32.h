// The extraction with the system call that tests replace: only a stand-in for the flush shows it
// made on every extracted file while the file is still open, or failing.
#pragma once

#include <windows.h>

#include "installer/extract_package.h"
#include "platform/flush_file.h"

namespace kavrel {

struct ExtractionCalls {
  decltype(&FlushFileBuffers) flush = &flush_file;  // every extracted file, before its handle is closed
};

// extract_package from the file `zip_path`, with `calls` in place of the system's.
Result<TempDir> extract_package(std::u16string_view zip_path, std::u16string_view work_dir,
                                std::string_view start_path, const ExtractionCalls& calls);

}  // namespace kavrel
