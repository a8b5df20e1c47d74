// A response body read on a thread of its own and handed over through a BodyPipe in reads of at
// most 65,536 bytes, so the reader never blocks for more than 100 ms without looking at the cancel
// flag, and bytes that arrived are never held back by a connection that stalls after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "downloader/network/request.h"
#include "downloader/network/transport_records.h"
#include "support/cancel_flag.h"

namespace kavrel {

class BodyStream {
 public:
  static constexpr std::size_t kChunkSize = 65536;

  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();  // drops the receiving end; the body thread ends at its next send

  // A count of at most 65,536 bytes (0 at the end of the body) or an I/O error with its kind.
  Result<std::size_t> read(std::span<std::byte> buffer);

 private:
  friend std::variant<BodyStream, DownloadFailure> open_body_stream(Response response, const CancelFlag& cancel);
  struct State;
  explicit BodyStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Where the body thread stops by itself: a Content-Length above 4,294,967,295 (Wine's WinHTTP keeps
// a body length in 32 bits) on a response without any Transfer-Encoding. Nothing otherwise: the
// client's reader alone decides where the body ends.
std::optional<std::uint64_t> body_read_cap(const HttpHeaders& headers);

// Takes the response over and starts its body thread.
std::variant<BodyStream, DownloadFailure> open_body_stream(Response response, const CancelFlag& cancel);

}  // namespace kavrel
