// The one loop that moves a response body into the cache file, for the single connection and for
// each segment: reads of at most one chunk into the caller's buffer, each chunk written before the
// next read. What a stop means is the caller's to say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "downloader/cache_file.h"
#include "downloader/network/body_stream.h"
#include "support/error.h"

namespace kavrel {

enum class BodyCopyEnd { End, ReadFailed, TooLong, WriteFailed, Stopped };

struct BodyCopy {
  BodyCopyEnd end = BodyCopyEnd::End;
  std::optional<Error> error;  // ReadFailed, WriteFailed: the read's or the write's
  std::size_t refused = 0;     // TooLong: the length of the chunk that was not written
  std::uint64_t copied = 0;    // bytes written
};

// Copies `body` through `writer` (the buffer holds BodyStream::kChunkSize bytes, what one read hands
// over at most) until its end, a failed read or write, a chunk longer than `room`
// (the bytes the answer may still deliver; that chunk is not written), or `stopped()` true after a
// read, whatever the read returned. `written(n)` follows every write.
BodyCopy copy_body(BodyStream& body, std::span<std::byte> buffer, CacheWriter& writer, std::uint64_t room,
                   const std::function<void(std::size_t)>& written, const std::function<bool()>& stopped = {});

}  // namespace kavrel
