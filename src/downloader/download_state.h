// The state of one download carried from one attempt to the next: the cache file and how much of it
// belongs to the transfer, the total an answer named, the validator a resume asks with, and the one
// buffer the single connection reads through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "downloader/cache_file.h"
#include "downloader/network/body_stream.h"
#include "downloader/resume_validator.h"
#include "support/error.h"

namespace kavrel {

struct DownloadState {
  explicit DownloadState(CacheFile& cache_file) : cache(&cache_file) {}

  std::optional<std::uint64_t> expected_total;
  CacheFile* cache;
  std::uint64_t offset = 0;  // bytes at the start of the cache that belong to the current transfer
  std::optional<ResumeValidator> validator;
  // The file's size when only some of it was fetched (a repair), which `offset` then does not say.
  std::optional<std::uint64_t> file_size;
  // The one buffer every body read of the single connection goes through.
  std::unique_ptr<std::byte[]> buffer = std::make_unique<std::byte[]>(BodyStream::kChunkSize);

  // Empties the cache and forgets what was known about the remote file.
  Status restart();
};

}  // namespace kavrel
