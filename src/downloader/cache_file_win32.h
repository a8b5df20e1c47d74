// The cache file with the system calls that tests replace: Wine accepts FSCTL_SET_SPARSE and keeps
// no sparse attribute, so only a stand-in for DeviceIoControl shows the call being made; and only a
// stand-in for ReOpenFile refuses a second handle on the file.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "downloader/cache_file.h"

namespace kavrel {

struct CacheFileCalls {
  decltype(&DeviceIoControl) device_control = &DeviceIoControl;  // make_sparse
  decltype(&ReOpenFile) reopen = &ReOpenFile;                    // reopen, open_reader
};

// create_cache_file, with `calls` in place of the system's.
Result<std::unique_ptr<CacheFile>> create_cache_file(std::u16string_view final_path, const CacheFileCalls& calls);

}  // namespace kavrel
