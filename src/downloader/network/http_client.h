// What the launcher asks of an HTTP client: one GET hop with extra headers, answered with a
// response (status, headers, a blocking body reader) or a transport error. WinHTTP implements it
// (download_agent_win32); tests script it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "downloader/network/http_headers.h"
#include "downloader/network/url.h"
#include "support/error.h"

namespace kavrel {

// The client's reading side of one response body. `read` blocks until some bytes arrived, the
// body ended (0) or an I/O error occurred (an `Error` whose outermost link carries its kind).
// Destroying the reader releases the connection to the client's pool.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
};

// The transport error kinds, named as messages print them.
enum class TransportErrorKind {
  InvalidUrl,
  UnknownScheme,
  Dns,
  ConnectionFailed,
  BadHeader,
  Io,
  Http,
};

std::string_view transport_error_kind_name(TransportErrorKind kind);

// No HTTP response at all: the kind, and the cause chain from the outermost cause to the innermost
// (an I/O error is a link with `io_kind` set). A failure of the TLS layer also carries its text.
struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Io;
  std::optional<Error> cause;
  std::optional<std::string> tls_error;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::unique_ptr<BodyReader> body;
};

using HopOutcome = std::variant<HttpResponse, TransportError>;


// The configured client of one download, shared by every thread of the run (the request threads
// each hold their own reference, so an abandoned request may outlive its caller).
class DownloadAgent {
 public:
  virtual ~DownloadAgent() = default;
  // One GET of `url` (absolute, serialized) with `headers` in this order; never follows a redirect.
  virtual HopOutcome get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  // The IDNA mapping the URL parser uses for this client's requests; empty when the platform
  // offers none (the parser then accepts ASCII hosts only).
  virtual DomainToAscii domain_to_ascii() const { return {}; }
};

using SharedDownloadAgent = std::shared_ptr<DownloadAgent>;

}  // namespace kavrel
