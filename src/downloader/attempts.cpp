#include "downloader/attempts.h"

#include "support/format.h"
#include "support/hex.h"

namespace kavrel {
namespace {

// 200 gives "Some(200)", an empty value "None".
std::string optional_number(const std::optional<std::uint64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace

std::string format_origins(const std::vector<std::string>& origins) {
  std::string out = "[";
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : origins[i]) {
      // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass for
      // control characters below 0x20; as unsigned values they are copied unchanged.
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (u < 0x20 || u == 0x7f) {
            out += "\\u{" + to_hex(u, HexLetters::Lower) + "}";
          } else {
            out += c;
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

std::string attempt_base_line(std::uint32_t number, const AttemptTrace& trace, std::chrono::milliseconds elapsed) {
  const std::optional<std::uint64_t> status =
      trace.status ? std::optional<std::uint64_t>(*trace.status) : std::nullopt;
  std::string line = format("attempt={} status={} downloaded={} expected={} elapsed_ms={} origins={}", number,
                             optional_number(status), trace.downloaded, optional_number(trace.expected),
                             static_cast<std::int64_t>(elapsed.count()), format_origins(trace.origins));
  if (trace.pieces_retried) line += format(" pieces_retried={}", *trace.pieces_retried);
  if (trace.pieces_refetched) line += format(" pieces_refetched={}", *trace.pieces_refetched);
  return line;
}

Status run_attempts(const DownloadSetup& setup, const AttemptFunction& attempt) {
  const std::function<float()> jitter = download_jitter(setup);
  DownloadClock& clock = *setup.clock;
  std::uint32_t attempts = 0;
  std::uint32_t retries = 0;
  std::optional<std::chrono::seconds> base_delay;
  std::optional<DownloadFailure> failure;
  for (;;) {
    if (is_cancelled(setup.cancel)) {
      failure = cancelled_failure();
      break;
    }
    ++attempts;
    const auto started = clock.now();
    AttemptTrace trace;
    failure = attempt(attempts, trace);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
    const std::string base_line = attempt_base_line(attempts, trace, elapsed);
    if (!failure) {
      setup.diagnostic(base_line + " result=success");
      return success();
    }
    const std::string text = failure->text();
    setup.diagnostic(format("{} retryable={} error={}", base_line, failure->retryable ? "true" : "false", text));
    failure->error = Error(text + "（" + base_line + "）");
    if (!failure->retryable || is_cancelled(setup.cancel) || retries == kMaxRetries) break;

    base_delay = next_base_delay(base_delay);
    ++retries;
    const auto wait = retry_wait(*base_delay, jitter(), failure->retry_after);
    setup.diagnostic(format("retry_delay_ms={}",
                          static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())));
    wait_unless(clock, wait, [&] { return is_cancelled(setup.cancel); });
    failure.reset();
  }
  return std::move(failure->error).context(format("下载失败（已尝试 {} 次）", attempts));
}

}  // namespace kavrel
