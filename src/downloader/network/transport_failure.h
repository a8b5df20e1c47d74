// A transport error (no HTTP response at all) as a download failure: its message names the kind
// and the deepest useful cause, and its kind and cause decide whether another attempt may help.
#pragma once

#include "downloader/network/http_client.h"
#include "downloader/network/transport_records.h"

namespace kavrel {

// "请求下载地址失败：{kind} {details}", where the details are "kind={} os_code={} {}" for the first
// I/O error of the cause chain, else "tls={}" for a TLS error, else empty. Dns is retryable;
// ConnectionFailed and Io are when that I/O error's kind is, or when a TLS error is there; no other
// kind is. Never a server delay. The code follows the same parts: Dns, a cause refused or timed out,
// a TLS failure, else the kind.
DownloadFailure transport_failure(const TransportError& error);

}  // namespace kavrel
