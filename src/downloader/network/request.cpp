#include "downloader/network/request.h"

#include <chrono>
#include <utility>
#include <vector>

#include "downloader/network/cancelled.h"
#include "downloader/network/retry_after.h"
#include "downloader/network/transport_failure.h"
#include "downloader/network/url.h"
#include "support/channel.h"
#include "support/internal_error.h"
#include "support/unawaited_thread.h"

namespace kavrel {

namespace {

// Also bounds how long a cancellation can go unnoticed while a hop is waiting.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

DownloadFailure fail(FailureCode code, Error error) { return DownloadFailure::make(code, std::move(error), false); }
DownloadFailure fail(FailureCode code) { return fail(code, Error(failure_message(code))); }  // its own message

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The statuses handed to the caller; with a range the caller also wants the refusals of it, so
// that the probe can fall back to a plain request.
bool is_accepted(std::uint16_t status, bool with_range) {
  switch (status) {
    case 200: case 206: case 416:
      return true;
    case 400: case 403: case 405: case 412: case 501:
      return with_range;
    default:
      return false;
  }
}

bool is_retryable_status(std::uint16_t status) {
  switch (status) {
    case 408: case 429: case 500: case 502: case 503: case 504:
      return true;
    default:
      return false;
  }
}

DownloadFailure status_failure(std::uint16_t status, const HttpHeaders& headers, const SystemClock& clock) {
  Error error(failure_message(FailureCode::HttpStatus, status));
  FailureCode code = FailureCode::HttpStatus;
  bool retryable = is_retryable_status(status);
  std::chrono::milliseconds retry_after{0};
  if (const auto value = headers.find("Retry-After")) {
    const SystemTicks now = clock ? clock() : system_now();  // read before the value is parsed
    if (const std::optional<ServerDelay> delay = parse_retry_after(*value, now)) {
      retry_after = delay->as_milliseconds();
      if (!delay->within_one_minute()) {
        code = FailureCode::ServerDelayTooLong;
        retryable = false;
        error = std::move(error).context(failure_message(code, delay->seconds));
      }
    }
  }
  return DownloadFailure::make(code, std::move(error), retryable, retry_after);
}

// One hop on a thread of its own, this thread watching `cancel` every 100 ms. The hop thread holds
// its own reference to the agent and its end of the channel, so giving up here is always safe: an
// outcome that arrives later is dropped with the channel.
std::variant<HopOutcome, DownloadFailure> run_hop(const SharedDownloadAgent& agent, std::string url,
                                                  RequestHeaders headers, const CancelFlag& cancel) {
  auto [tx, rx] = make_channel<Result<HopOutcome>>();
  std::optional<Error> failed = start_unawaited(
      [agent, url = std::move(url), headers = std::move(headers), tx = std::move(tx)]() mutable {
        try {
          tx.send(agent->get(url, headers));
        } catch (const std::exception& e) {
          tx.send(internal_error(e));
        }
      });
  if (failed) return fail(FailureCode::ThreadStart, std::move(*failed));
  for (;;) {
    if (is_cancelled(cancel)) return fail(FailureCode::Cancelled, cancelled_io_error());
    Received<Result<HopOutcome>> got = rx.receive_for(kWaitSlice);
    if (got.status == ReceiveStatus::Message) {
      if (!*got.message) return fail(FailureCode::Internal, std::move(*got.message).error());
      return std::move(*got.message).value();
    }
    if (got.status == ReceiveStatus::Closed) return fail(FailureCode::NetworkThreadGone, Error::io(IoErrorKind::Other, failure_message(FailureCode::NetworkThreadGone)));
  }
}

}  // namespace

RequestOutcome execute_request(const SharedDownloadAgent& agent, const DownloadRequest& request, AttemptTrace& trace,
                               const CancelFlag& cancel, const SystemClock& clock) {
  const DomainToAscii to_ascii = agent->domain_to_ascii();
  std::optional<Url> current = parse_url(request.url, nullptr, to_ascii);
  if (!current) return fail(FailureCode::InvalidUrl);
  for (int redirects = 0;; ++redirects) {
    trace.origins.push_back(current->origin());
    trace.status.reset();
    RequestHeaders headers{{"Accept-Encoding", "identity"}};
    if (request.range) headers.emplace_back("Range", *request.range);
    if (request.if_range) headers.emplace_back("If-Range", *request.if_range);
    if (is_cancelled(cancel)) return fail(FailureCode::Cancelled, cancelled_io_error());

    auto outcome = run_hop(agent, std::string(current->href_without_fragment()), std::move(headers), cancel);
    if (auto* failure = std::get_if<DownloadFailure>(&outcome)) return std::move(*failure);
    HopOutcome& hop = std::get<HopOutcome>(outcome);
    if (auto* error = std::get_if<TransportError>(&hop)) return transport_failure(*error);
    HttpResponse& response = std::get<HttpResponse>(hop);
    trace.status = response.status;

    if (is_redirect(response.status)) {
      if (redirects == kMaxRedirects) return fail(FailureCode::TooManyRedirects);
      const auto location = response.headers.find("Location");
      if (!location && response.headers.is_unreadable("Location"))
        return fail(FailureCode::BadRedirect, Error(failure_message(FailureCode::BadRedirect), Error("跳转地址含有本机代码页无法还原的字节，请服务端对跳转地址做百分号编码")));
      std::optional<Url> next;
      if (location) next = parse_url(*location, &*current, to_ascii);
      if (!next || (next->scheme() != "http" && next->scheme() != "https")) return fail(FailureCode::BadRedirect);
      current = std::move(next);
      continue;  // the response, and with it its connection, is dropped here
    }
    if (!is_accepted(response.status, request.range.has_value()))
      return status_failure(response.status, response.headers, clock);
    return Response{current->href(), response.status, std::move(response.headers), std::move(response.body)};
  }
}

RequestOutcome execute_request(const SharedDownloadAgent& agent, const DownloadRequest& request, AttemptTrace& trace,
                               const CancelFlag& cancel) {
  return execute_request(agent, request, trace, cancel, system_now);
}

}  // namespace kavrel
