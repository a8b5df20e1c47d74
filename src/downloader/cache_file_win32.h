// The cache file with its one system call that tests replace: Wine accepts FSCTL_SET_SPARSE and
// keeps no sparse attribute, so only a stand-in for DeviceIoControl shows the call being made.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "downloader/cache_file.h"

namespace kavrel {

using DeviceControlFunction = decltype(&DeviceIoControl);

// create_cache_file, with `control` in place of DeviceIoControl for make_sparse.
Result<std::unique_ptr<CacheFile>> create_cache_file(std::u16string_view final_path, DeviceControlFunction control);

}  // namespace kavrel
