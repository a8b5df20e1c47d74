// The package download: the state carried from one attempt to the next, one attempt over a single
// connection (the probe of the first attempt, which may hand over to the segmented transfer, and
// the resume with Range and If-Range), and the whole download into a cache file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "downloader/cache_file.h"
#include "downloader/download_setup.h"
#include "downloader/network/body_stream.h"
#include "downloader/resume_validator.h"
#include "progress/download_event.h"
#include "support/error.h"

namespace kavrel {

struct DownloadState {
  explicit DownloadState(CacheFile& cache_file) : cache(&cache_file) {}

  std::optional<std::uint64_t> expected_total;
  CacheFile* cache;
  std::uint64_t offset = 0;  // bytes at the start of the cache that belong to the current transfer
  std::optional<ResumeValidator> validator;
  // The one buffer every body read of the single connection goes through.
  std::unique_ptr<std::byte[]> buffer = std::make_unique<std::byte[]>(BodyStream::kChunkSize);

  // Empties the cache and forgets what was known about the remote file.
  Status restart();
};

// The attempts into `cache` (each a loop over named steps: probe, send, accept, read the body or
// run the segments), then: the cancel check ("下载已取消"), publication ("发布下载缓存失败"),
// closing the file and the final progress report. On success, the package's size.
Result<std::uint64_t> download_to_cache(const DownloadSetup& setup, CacheFile& cache);

}  // namespace kavrel
