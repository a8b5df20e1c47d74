// The cache file with the system calls that tests replace: Wine accepts FSCTL_SET_SPARSE and keeps
// no sparse attribute, so only a stand-in for DeviceIoControl shows the call being made; only a
// stand-in for ReOpenFile refuses a second handle on the file; and only a stand-in for the flush
// shows it made before the rename that publishes the package, or failing.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "downloader/cache_file.h"
#include "platform/flush_file.h"

namespace kavrel {

struct CacheFileCalls {
  decltype(&DeviceIoControl) device_control = &DeviceIoControl;  // make_sparse
  decltype(&ReOpenFile) reopen = &ReOpenFile;                    // reopen, open_reader
  decltype(&FlushFileBuffers) flush = &flush_file;               // publish, before the rename
};

// create_cache_file, with `calls` in place of the system's.
Result<std::unique_ptr<CacheFile>> create_cache_file(std::u16string_view final_path, const CacheFileCalls& calls);

}  // namespace kavrel
