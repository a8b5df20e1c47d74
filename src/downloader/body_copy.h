// The one loop that reads an answer's body: for the single connection and each segment into the
// cache file, for the host check's sample of a body and for the signature check's reads of a
// package. Reads of at most one chunk into the caller's buffer, each chunk handed to the sink before
// the next read. What a stop means is the caller's to say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#include "downloader/network/body_stream.h"
#include "support/error.h"

namespace kavrel {

enum class BodyCopyEnd {
  End,          // the body ended
  ReadFailed,   // a read failed
  TooLong,      // a chunk longer than the room left
  WriteFailed,  // the sink refused a chunk
  Stopped,      // `stopped()` was true after a read
  Enough,       // the bytes wanted were handed over
};

struct BodyCopy {
  BodyCopyEnd end = BodyCopyEnd::End;
  std::optional<Error> error;  // ReadFailed, WriteFailed: the read's or the sink's
  std::size_t refused = 0;     // TooLong: the length of the chunk that was not handed over
  std::uint64_t copied = 0;    // bytes handed to the sink and taken by it
};

// Takes each chunk, in order; a failure ends the loop (WriteFailed).
using BodySink = std::function<Status(std::span<const std::byte>)>;

// How much of a body the loop takes.
struct BodyLimit {
  static constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  // The bytes the answer may still deliver: a longer chunk is refused (TooLong), not handed over.
  std::uint64_t room = kAll;
  // Once at least this many were handed over the loop ends (Enough) without another read.
  std::uint64_t wanted = kAll;
};

// Copies `body` to `sink` (the buffer holds BodyStream::kChunkSize bytes, what one read hands over
// at most) until its end, a failed read, a refused chunk, a chunk longer than `limit.room`, the
// bytes `limit.wanted`, or `stopped()` true after a read, whatever the read returned.
BodyCopy copy_body(BodyStream& body, std::span<std::byte> buffer, const BodySink& sink, BodyLimit limit = {},
                   const std::function<bool()>& stopped = {});

}  // namespace kavrel
