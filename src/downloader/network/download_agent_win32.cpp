#include "downloader/network/download_agent_win32.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "downloader/network/idna.h"
#include "downloader/network/winhttp_api_win32.h"
#include "downloader/network/winhttp_settings_win32.h"
#include "platform/system_error.h"
#include "platform/system_library.h"
#include "platform/wide.h"
#include "support/io_error.h"

namespace kavrel {

namespace {

// What a failed WinHTTP call was doing: connecting (name lookup, TCP, TLS, sending the request) or
// reading the response.
enum class Phase { Connect, Response };

bool is_tls_error(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:   // 12037
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:     // 12038
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:    // 12044
    case ERROR_WINHTTP_SECURE_INVALID_CA:          // 12045
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:     // 12057
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:       // 12157: also Wine's answer to an untrusted certificate
    case ERROR_WINHTTP_SECURE_INVALID_CERT:        // 12169
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:        // 12170
    case ERROR_WINHTTP_SECURE_FAILURE:             // 12175
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:    // 12179
      return true;
    default:
      return false;
  }
}

std::optional<std::string> module_message(HMODULE module, DWORD code) {
  if (!module) return std::nullopt;
  wchar_t* buffer = nullptr;
  const DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = len && buffer ? std::wstring(buffer, len) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return wide_to_utf8(text);
}

// The texts Windows gives for the codes the agent reports; Wine has none for these.
std::optional<std::string> known_message(DWORD code) {
  switch (code) {
    case 10060: return "A connection attempt failed because the connected party did not properly respond after a period of time";
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "An error occurred in the secure channel support";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "A certificate chain processed, but terminated in a root certificate which is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The host name in the certificate is invalid or does not match";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The date in the certificate is invalid or has expired";
    default: return std::nullopt;
  }
}

// The system's text: its own table, then WinHTTP's (Windows), then WinINet's (Wine), then ours.
std::string transport_message(DWORD code) {
  std::string text = system_message(code);
  if (text.rfind("Unknown error", 0) != 0) return text;
  // Wine's winhttp.dll has no message table; its wininet.dll holds the texts of the shared 12xxx
  // codes. Loaded once, from the system folder, for the life of the process.
  static const UniqueModule wininet = [] {
    Result<UniqueModule> m = load_system_library(L"wininet.dll");
    return m ? std::move(*m) : UniqueModule();
  }();
  if (auto m = module_message(wininet.get(), code)) return *m;
  if (auto m = known_message(code)) return *m;
  return text;
}

Error io_error(DWORD code) { return Error::io(io_error_kind_of(code), transport_message(code), code); }
Error transport_os_error(DWORD code) { return Error::os(code, transport_message(code)); }

Error refused_setting_error(std::string_view context, const RefusedSetting& refused) {
  return Error(std::string(context) + std::string(refused.name), transport_os_error(refused.code));
}

// The one place where WinHTTP and Winsock failures become transport error kinds.
TransportError transport_error(DWORD code, Phase phase) {
  if (code == ERROR_WINHTTP_NAME_NOT_RESOLVED) return {TransportErrorKind::Dns, io_error(code), std::nullopt};
  if (code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME)
    return {TransportErrorKind::UnknownScheme, transport_os_error(code), std::nullopt};
  if (code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || code == ERROR_WINHTTP_HEADER_NOT_FOUND)
    return {TransportErrorKind::BadHeader, io_error(code), std::nullopt};
  if (is_tls_error(code)) {
    Error cause = transport_os_error(code);
    std::string text = cause.text();
    return {TransportErrorKind::ConnectionFailed, std::move(cause), std::move(text)};
  }
  if (code == ERROR_WINHTTP_INVALID_URL) return {TransportErrorKind::InvalidUrl, transport_os_error(code), std::nullopt};
  // 12029 (cannot connect) is a failed connection wherever it shows; a timeout or reset is one
  // only while connecting, and later an I/O error of the open connection.
  if (phase == Phase::Connect || code == ERROR_WINHTTP_CANNOT_CONNECT)
    return {TransportErrorKind::ConnectionFailed, io_error(code), std::nullopt};
  return {TransportErrorKind::Io, io_error(code), std::nullopt};
}

TransportError last_transport_error(Phase phase) {
  const DWORD code = GetLastError();
  return transport_error(code, phase);
}

// The client's state shared by the agent and every response it handed out, so that a body read on
// an abandoned thread keeps the session and the libraries alive.
struct Session {
  std::shared_ptr<const WinHttpApi> api;
  HCERTSTORE root_store = nullptr;  // the empty extra root store, held for the agent's life
  InternetHandle session;
  AgentTimeouts timeouts;

  ~Session() {
    session.reset();
    if (root_store) api->cert_close_store(root_store, 0);
  }
};

class WinHttpBody final : public BodyReader {
 public:
  WinHttpBody(std::shared_ptr<Session> session, InternetHandle connection, InternetHandle request)
      : session_(std::move(session)), connection_(std::move(connection)), request_(std::move(request)) {}
  ~WinHttpBody() override {
    request_.reset();  // before its connection and its session
    connection_.reset();
  }

  // WinHTTP decides where the body ends (Content-Length, chunked coding or the end of the
  // connection); a read of 0 bytes is the end. Under Wine a reset or an early close in the middle
  // of a body with a Content-Length also ends cleanly: only the caller's length check sees it.
  //
  // WinHTTP hands out what it holds, 8 KiB a call under Wine, and each read costs its caller a
  // hand-over between threads; so a read gathers what keeps arriving until the buffer is full,
  // for up to kGatherTime, and a slow server's bytes are still passed on promptly. An error after
  // some bytes is kept for the next read, so the bytes that came before it are not lost.
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    if (pending_) {
      Error error = std::move(*pending_);
      pending_.reset();
      return error;
    }
    const auto started = std::chrono::steady_clock::now();
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      Result<std::size_t> got = read_once(buffer.subspan(filled));
      if (!got) {
        if (filled == 0) return got;
        pending_ = std::move(got).error();
        break;
      }
      if (*got == 0) break;
      filled += *got;
      if (std::chrono::steady_clock::now() - started >= kGatherTime) break;
    }
    return filled;
  }

 private:
  static constexpr auto kGatherTime = std::chrono::milliseconds(20);

  // What WinHTTP holds or next receives, at most `buffer.size()` bytes; 0 at the end of the body.
  Result<std::size_t> read_once(std::span<std::byte> buffer) {
    const WinHttpApi& api = *session_->api;
    DWORD available = 0;
    if (!api.query_data_available(request_.get(), &available)) {
      const DWORD code = GetLastError();
      return io_error(code);
    }
    if (available == 0) return std::size_t{0};
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>({buffer.size(), available, 0x7FFFFFFF}));
    DWORD got = 0;
    if (!api.read_data(request_.get(), buffer.data(), want, &got)) {
      const DWORD code = GetLastError();
      return io_error(code);
    }
    return static_cast<std::size_t>(got);
  }

  std::optional<Error> pending_;  // the error that ended a read which still had bytes to return
  std::shared_ptr<Session> session_;
  InternetHandle connection_;
  InternetHandle request_;
};

// Every raw header line after the status line, as "name: value" pairs.
HttpHeaders parse_raw_headers(const std::wstring& raw) {
  HttpHeaders headers;
  std::size_t pos = raw.find(L"\r\n");
  while (pos != std::wstring::npos && pos + 2 < raw.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = raw.find(L"\r\n", start);
    const std::wstring line = raw.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    pos = end;
    const std::size_t colon = line.find(L':');
    if (colon == std::wstring::npos || colon == 0) continue;
    auto trim = [](std::wstring s) {
      const auto first = s.find_first_not_of(L" \t");
      if (first == std::wstring::npos) return std::wstring();
      return s.substr(first, s.find_last_not_of(L" \t") - first + 1);
    };
    headers.add(wide_to_utf8(trim(line.substr(0, colon))), wide_to_utf8(trim(line.substr(colon + 1))));
  }
  return headers;
}

class WinHttpAgent final : public DownloadAgent {
 public:
  explicit WinHttpAgent(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  HopOutcome get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) override {
    const WinHttpApi& api = *session_->api;
    const std::wstring wide_url = utf8_to_wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!api.crack_url(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
      const DWORD code = GetLastError();
      if (code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) return transport_error(code, Phase::Connect);
      return TransportError{TransportErrorKind::InvalidUrl, transport_os_error(code), std::nullopt};
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      return transport_error(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, Phase::Connect);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    // The path and the query as the URL parser serialized them (the fragment never travels).
    std::wstring object(parts.lpszUrlPath ? parts.lpszUrlPath : L"/");
    if (const auto hash = object.find(L'#'); hash != std::wstring::npos) object.resize(hash);
    if (object.empty()) object = L"/";

    InternetHandle connection(session_->api, api.connect(session_->session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return last_transport_error(Phase::Connect);
    const wchar_t* accept[] = {L"*/*", nullptr};  // WinHTTP sends no Accept header of its own
    // The path goes out exactly as serialized: WinHTTP would otherwise escape some characters again.
    const DWORD flags = (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0) |
                        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    InternetHandle request(session_->api, api.open_request(connection.get(), L"GET", object.c_str(), nullptr,
                                                           WINHTTP_NO_REFERER, accept, flags));
    if (!request) return last_transport_error(Phase::Connect);
    // Not retryable: the same system refuses the same setting again. Nothing was sent.
    if (auto refused = configure_request(api, request.get(), session_->timeouts, parts.nScheme == INTERNET_SCHEME_HTTPS)) {
      // One I/O link, so that the failure's details name the setting and the system's answer.
      std::string text = "系统拒绝了下载请求的设置：" + std::string(refused->name) + ": " + transport_message(refused->code);
      return TransportError{TransportErrorKind::Http, Error::io(IoErrorKind::Other, std::move(text), refused->code),
                            std::nullopt};
    }

    std::wstring extra;
    for (const auto& [name, value] : headers) extra += utf8_to_wide(name) + L": " + utf8_to_wide(value) + L"\r\n";
    if (!extra.empty() &&
        !api.add_request_headers(request.get(), extra.c_str(), static_cast<DWORD>(extra.size()),
                                 WINHTTP_ADDREQ_FLAG_ADD)) {
      const DWORD code = GetLastError();
      return TransportError{TransportErrorKind::Http, transport_os_error(code), std::nullopt};
    }
    if (!api.send_request(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return last_transport_error(Phase::Connect);
    if (!api.receive_response(request.get(), nullptr)) return last_transport_error(Phase::Response);

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!api.query_headers(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) ||
        status > 0xFFFF)
      return transport_error(ERROR_WINHTTP_INVALID_SERVER_RESPONSE, Phase::Response);

    HttpResponse response;
    response.status = static_cast<std::uint16_t>(status);
    response.headers = parse_raw_headers(raw_headers(request.get()));
    response.body = std::make_unique<WinHttpBody>(session_, std::move(connection), std::move(request));
    return response;
  }

  DomainToAscii domain_to_ascii() const override { return system_domain_to_ascii; }

 private:
  std::wstring raw_headers(HINTERNET request) const {
    const WinHttpApi& api = *session_->api;
    DWORD bytes = 0;
    api.query_headers(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &bytes, WINHTTP_NO_HEADER_INDEX);
    if (bytes == 0) return {};
    std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
    if (!api.query_headers(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
      return {};
    raw.resize(size / sizeof(wchar_t));
    return raw;
  }

  std::shared_ptr<Session> session_;
};

}  // namespace

Result<SharedDownloadAgent> create_download_agent() { return create_download_agent(AgentTimeouts{}); }

Result<SharedDownloadAgent> create_download_agent(const AgentTimeouts& timeouts) {
  Result<std::shared_ptr<WinHttpApi>> loaded = WinHttpApi::load();
  if (!loaded) return std::move(loaded).error();
  return create_download_agent(timeouts, *loaded);
}

Result<SharedDownloadAgent> create_download_agent(const AgentTimeouts& timeouts, std::shared_ptr<const WinHttpApi> api_ptr) {
  auto session = std::make_shared<Session>();
  session->api = std::move(api_ptr);
  session->timeouts = timeouts;
  const WinHttpApi& api = *session->api;

  // The TLS set-up first, before any traffic: an empty in-memory store as the extra root store.
  // Schannel under WinHTTP takes no extra roots, so it adds no trust; its failure is the one TLS
  // set-up failure we report.
  session->root_store = api.cert_open_store(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!session->root_store) {
    const DWORD code = GetLastError();
    return Error("初始化下载 TLS 失败", os_error(code));
  }

  // Direct connections only: NO_PROXY never reads the proxy variables (Wine's DEFAULT_PROXY would
  // take http_proxy from the environment).
  const std::wstring user_agent = L"KavrelLauncher/" + utf8_to_wide(KAVREL_VERSION);
  session->session = InternetHandle(session->api, api.open(user_agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session->session) {
    const DWORD code = GetLastError();
    return Error("初始化下载连接失败", os_error(code));
  }
  if (auto refused = configure_session(api, session->session.get(), timeouts))
    return Error("初始化下载连接失败", refused_setting_error("系统拒绝了下载连接的设置：", *refused));
  return SharedDownloadAgent(std::make_shared<WinHttpAgent>(std::move(session)));
}

}  // namespace kavrel
