// The package download: one attempt over a single connection (the probe of the first attempt,
// which may hand over to the segmented transfer, and the resume with Range and If-Range), and the
// whole download into a cache file.
#pragma once

#include <cstdint>

#include "downloader/cache_file.h"
#include "downloader/download_setup.h"
#include "support/error.h"

namespace kavrel {

// The attempts into `cache` (each a loop over named steps: probe, send, accept, read the body or
// run the segments), then: the cancel check ("下载已取消"), publication ("发布下载缓存失败"),
// closing the file and the final progress report. On success, the package's size.
Result<std::uint64_t> download_to_cache(const DownloadSetup& setup, CacheFile& cache);

}  // namespace kavrel
