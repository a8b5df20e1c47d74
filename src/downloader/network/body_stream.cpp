#include "downloader/network/body_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include "downloader/network/body_pipe.h"
#include "downloader/network/cancelled.h"
#include "support/decimal.h"
#include "support/internal_error.h"
#include "support/unawaited_thread.h"

namespace kavrel {

namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// Reads the body into the pipe until its end, an error, or the reader is gone. The reader's end
// closes the pipe; this thread's end closes it too, on every path.
void run_body_thread(std::unique_ptr<BodyReader> reader, std::optional<std::uint64_t> cap, BodyPipe& pipe) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(BodyStream::kChunkSize);
  for (;;) {
    if (!reader || (cap && *cap == 0)) break;
    std::size_t want = BodyStream::kChunkSize;
    // With a cap of 65,537 the reads ask for 65,536 bytes, then 1; the next round stops at 0
    // without reading.
    if (cap) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *cap));
    Result<std::size_t> got = reader->read(std::span(buffer.get(), want));
    if (!got) {
      pipe.finish(got.take_error());
      return;
    }
    // A count above the request would run the span past the buffer and wrap the cap.
    const std::size_t n = std::min(*got, want);
    if (n == 0) break;
    if (cap) *cap -= n;
    if (!pipe.put(std::span(buffer.get(), n))) return;
  }
  pipe.finish(std::nullopt);
}

}  // namespace

std::optional<std::uint64_t> body_read_cap(const HttpHeaders& headers) {
  if (headers.contains("Transfer-Encoding")) return std::nullopt;
  const auto length = headers.find("Content-Length");
  if (!length) return std::nullopt;
  const std::optional<std::uint64_t> n = parse_u64(*length);
  // 4,294,967,295 still gets no cap; 4,294,967,296 is the first length that does.
  if (!n || *n <= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return n;
}

struct BodyStream::State {
  std::shared_ptr<BodyPipe> pipe;
  bool ended = false;
  CancelFlag cancel;

  ~State() {
    // Wakes a body thread waiting in put, whose false result ends its loop.
    if (pipe) pipe->close_reader();
  }
};

BodyStream::BodyStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

Result<std::size_t> BodyStream::read(std::span<std::byte> buffer) {
  State& s = *state_;
  const std::span<std::byte> out = buffer.first(std::min(buffer.size(), kChunkSize));
  for (;;) {
    // Tested before the flag, so a body read to its end keeps answering 0 even after a cancel.
    if (s.ended) return std::size_t{0};
    if (is_cancelled(s.cancel)) return cancelled_io_error();
    BodyPipe::Take got = s.pipe->take(out, std::chrono::steady_clock::now() + kWaitSlice);
    switch (got.what) {
      case BodyPipe::Taken::Bytes: return got.count;
      case BodyPipe::Taken::End: s.ended = true; return std::size_t{0};
      case BodyPipe::Taken::Failed: return std::move(*got.error);
      case BodyPipe::Taken::Closed: return Error::io(IoErrorKind::Other, "下载网络线程已退出");
      // Leaves only the switch; the loop then checks the flag again and waits another slice.
      case BodyPipe::Taken::Timeout: break;
    }
  }
}

std::variant<BodyStream, DownloadFailure> open_body_stream(Response response, const CancelFlag& cancel) {
  auto pipe = std::make_shared<BodyPipe>();
  auto state = std::make_unique<BodyStream::State>();
  state->pipe = pipe;
  state->cancel = cancel;
  const std::optional<std::uint64_t> cap = body_read_cap(response.headers);
  std::optional<Error> failed = start_unawaited([reader = std::move(response.body), cap, pipe]() mutable {
    try {
      run_body_thread(std::move(reader), cap, *pipe);
    } catch (...) {  // the reader waits for the pipe's end: it must come whatever was thrown
      pipe->finish(current_internal_error());
    }
    pipe->close_writer();
  });
  if (failed) return DownloadFailure::make(FailureCode::ThreadStart, std::move(*failed), false);
  return BodyStream(std::move(state));
}

}  // namespace kavrel
