// One logical GET of the package URL: redirects followed here (at most five, http and https
// only), every hop recorded in the attempt's trace, statuses sorted into responses and failures,
// the server's Retry-After read, transport errors classified.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "downloader/network/http_client.h"
#include "downloader/network/retry_after.h"
#include "downloader/network/transport_records.h"
#include "support/cancel_flag.h"

namespace kavrel {

// The redirects one request follows; the next one fails it.
inline constexpr int kMaxRedirects = 5;

struct Response {
  std::string url;  // the URL the last hop was fetched from (serialized)
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::unique_ptr<BodyReader> body;
};

using RequestOutcome = std::variant<Response, DownloadFailure>;

// What one logical GET asks for: the absolute URL, and the Range and If-Range values sent on
// every hop when given.
struct DownloadRequest {
  std::string url;
  std::optional<std::string> range;     // "bytes=0-0", "bytes=1000-", ...
  std::optional<std::string> if_range;  // an entity tag or a date
};

// Blocks until the response head arrived or the call failed; never reads the body. Each hop runs
// on a thread of its own while this thread watches `cancel` every 100 ms.
RequestOutcome execute_request(const SharedDownloadAgent& agent, const DownloadRequest& request, AttemptTrace& trace,
                               const CancelFlag& cancel);

// The same, reading the current time for a Retry-After date from `clock`.
RequestOutcome execute_request(const SharedDownloadAgent& agent, const DownloadRequest& request, AttemptTrace& trace,
                               const CancelFlag& cancel, const SystemClock& clock);

}  // namespace kavrel
