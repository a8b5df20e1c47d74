#include "downloader/network/body_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "downloader/resume_validator.h"
#include "support/channel.h"
#include "support/detached_thread.h"

namespace kavrel {

namespace {

// A chunk of body bytes (empty at the end of the body) or the read error that ended it.
using BodyMessage = Result<std::vector<std::byte>>;

constexpr auto kWaitSlice = std::chrono::milliseconds(100);

void run_body_thread(std::unique_ptr<BodyReader> reader, std::optional<std::uint64_t> cap, Sender<BodyMessage> tx) {
  std::vector<std::byte> buffer(BodyStream::kChunkSize);
  for (;;) {
    std::size_t n = 0;
    const bool exhausted = !reader || (cap && *cap == 0);
    if (!exhausted) {
      std::size_t want = buffer.size();
      if (cap) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *cap));
      Result<std::size_t> got = reader->read(std::span(buffer.data(), want));
      if (!got) {
        tx.send(std::move(got).error());
        return;
      }
      n = std::min(*got, want);
      if (cap) *cap -= n;
    }
    // One copy per chunk, into a buffer of exactly its size.
    if (!tx.send(std::vector<std::byte>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)))) return;
    if (n == 0) return;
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
  std::vector<std::byte> chunk;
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
    if (s.position < s.chunk.size()) {
      const std::size_t n = std::min({s.chunk.size() - s.position, buffer.size(), kChunkSize});
      std::memcpy(buffer.data(), s.chunk.data() + s.position, n);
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
    s.ended = s.chunk.empty();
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
        run_body_thread(std::move(reader), cap, std::move(tx));
      });
  if (failed) return DownloadFailure::make(std::move(*failed), false);
  return BodyStream(std::move(state));
}

}  // namespace kavrel
