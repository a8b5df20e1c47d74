#include "downloader/body_copy.h"

#include <utility>

namespace kavrel {

BodyCopy copy_body(BodyStream& body, std::span<std::byte> buffer, const BodySink& sink, BodyLimit limit,
                   const std::function<bool()>& stopped) {
  BodyCopy copy;
  for (;;) {
    if (copy.copied >= limit.wanted) {
      copy.end = BodyCopyEnd::Enough;
      return copy;
    }
    Result<std::size_t> read = body.read(buffer);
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
    if (n > limit.room) {
      copy.end = BodyCopyEnd::TooLong;
      copy.refused = n;
      return copy;
    }
    if (Status taken = sink(std::span<const std::byte>(buffer).first(n)); !taken) {
      copy.end = BodyCopyEnd::WriteFailed;
      copy.error = taken.take_error();
      return copy;
    }
    limit.room -= n;
    copy.copied += n;
  }
}

}  // namespace kavrel
