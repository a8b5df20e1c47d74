#include "downloader/network/body_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include "downloader/resume_validator.h"
#include "support/channel.h"
#include "support/detached_thread.h"

namespace kavrel {

namespace {

// A chunk of body bytes: the buffer the body thread read into, of which `size` bytes hold body.
// Empty at the end of the body.
struct Chunk {
  std::unique_ptr<std::byte[]> bytes;
  std::size_t size = 0;
};

// A chunk or the read error that ended the body.
using BodyMessage = Result<Chunk>;

constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// The client reads straight into the buffer that travels through the channel, so the reading
// side's copy into its caller's buffer is the one copy the body path makes of the bytes.
void run_body_thread(std::unique_ptr<BodyReader> reader, std::optional<std::uint64_t> cap, Sender<BodyMessage>& tx) {
  for (;;) {
    Chunk chunk;
    const bool exhausted = !reader || (cap && *cap == 0);
    if (!exhausted) {
      std::size_t want = BodyStream::kChunkSize;
      if (cap) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *cap));
      chunk.bytes = std::make_unique_for_overwrite<std::byte[]>(want);
      Result<std::size_t> got = reader->read(std::span(chunk.bytes.get(), want));
      if (!got) {
        tx.send(std::move(got).error());
        return;
      }
      chunk.size = std::min(*got, want);
      if (cap) *cap -= chunk.size;
    }
    const bool end = chunk.size == 0;
    if (end) chunk.bytes.reset();
    if (!tx.send(std::move(chunk))) return;
    if (end) return;
  }
}

}  // namespace

std::optional<std::uint64_t> body_read_cap(const HttpHeaders& headers) {
  if (headers.contains("Transfer-Encoding")) return std::nullopt;
  const auto length = headers.find("Content-Length");
  if (!length) return std::nullopt;
  const std::optional<std::uint64_t> n = parse_u64(*length);
  if (!n || *n <= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return n;
}

struct BodyStream::State {
  Receiver<BodyMessage> receiver;
  Chunk chunk;
  std::size_t position = 0;
  bool ended = false;
  CancelFlag cancel;
};

BodyStream::BodyStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

Result<std::size_t> BodyStream::read(std::span<std::byte> buffer) {
  State& s = *state_;
  for (;;) {
    if (s.ended) return std::size_t{0};
    if (s.position < s.chunk.size) {
      const std::size_t n = std::min({s.chunk.size - s.position, buffer.size(), kChunkSize});
      std::memcpy(buffer.data(), s.chunk.bytes.get() + s.position, n);
      s.position += n;
      return n;
    }
    Received<BodyMessage> got;
    do {
      if (is_cancelled(s.cancel)) return Error::io(IoErrorKind::ConnectionAborted, "下载已取消");
      got = s.receiver.receive_for(kWaitSlice);
    } while (got.status == ReceiveStatus::Timeout);
    if (got.status == ReceiveStatus::Closed) return Error::io(IoErrorKind::Other, "下载网络线程已退出");
    BodyMessage& message = *got.message;
    if (!message) return std::move(message).error();
    s.chunk = std::move(message.value());
    s.position = 0;
    s.ended = s.chunk.size == 0;
  }
}

std::variant<BodyStream, DownloadFailure> open_body_stream(Response response, const CancelFlag& cancel) {
  auto [tx, rx] = make_channel<BodyMessage>();
  auto state = std::make_unique<BodyStream::State>();
  state->receiver = std::move(rx);
  state->cancel = cancel;
  const std::optional<std::uint64_t> cap = body_read_cap(response.headers);
  std::optional<Error> failed = start_detached(
      [reader = std::move(response.body), cap, tx = std::move(tx)]() mutable {
        try {
          run_body_thread(std::move(reader), cap, tx);
        } catch (const std::exception& e) {
          tx.send(internal_error(e));
        }
      });
  if (failed) return DownloadFailure::make(std::move(*failed), false);
  return BodyStream(std::move(state));
}

}  // namespace kavrel
