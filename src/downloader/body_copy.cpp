/*
 * Moves a body into the writer chunk by chunk, with the outcome returned as a BodyCopy rather than
 * thrown or logged.
 */
#include "downloader/body_copy.h"

#include <utility>

namespace kavrel {

BodyCopy copy_body(BodyStream& body, std::span<std::byte> buffer, CacheWriter& writer, std::uint64_t room,
                   const std::function<void(std::size_t)>& written, const std::function<bool()>& stopped) {
  BodyCopy copy;
  for (;;) {
    Result<std::size_t> read = body.read(buffer);
    // Asked before the result is looked at, so a stop wins over a read error and the bytes just
    // read are dropped.
    if (stopped && stopped()) {
      copy.end = BodyCopyEnd::Stopped;
      return copy;
    }
    if (!read) {
      copy.end = BodyCopyEnd::ReadFailed;
      copy.error = read.take_error();
      return copy;
    }
    const std::size_t n = *read;
    if (n == 0) return copy;
    // Checked before writing: with room 10 and a chunk of 16, refused is 16 and copied stays
    // unchanged.
    if (n > room) {
      copy.end = BodyCopyEnd::TooLong;
      copy.refused = n;
      return copy;
    }
    if (Status done = writer.write(buffer.first(n)); !done) {
      copy.end = BodyCopyEnd::WriteFailed;
      copy.error = done.take_error();
      return copy;
    }
    room -= n;
    copy.copied += n;
    written(n);
  }
}

}  // namespace kavrel
