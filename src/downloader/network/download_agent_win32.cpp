#include "downloader/network/download_agent_win32.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "downloader/network/idna.h"
#include "downloader/network/winhttp_api_win32.h"
#include "downloader/network/winhttp_settings_win32.h"
#include "downloader/network/winhttp_failure.h"
#include "downloader/network/winhttp_headers_win32.h"
#include "platform/system_error.h"
#include "platform/system_library.h"
#include "platform/wide.h"
#include "support/io_error.h"

namespace kavrel {

namespace {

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

TransportError transport_error(DWORD code, WinHttpStep step, std::uint64_t head_bytes = 0) {
  return winhttp_transport_error(code, step, head_bytes, transport_message(code));
}

TransportError last_transport_error(WinHttpStep step) {
  const DWORD code = GetLastError();
  return transport_error(code, step);
}

// Counts the bytes a request's connection receives while its head is awaited, through WinHTTP's
// status callback (it works on synchronous handles too, from Windows 7 on and under Wine): Windows
// answers a server that closes a fresh connection before any byte with 12152, the code it gives a
// malformed head, and only the count tells the two apart.
struct HeadBytes {
  std::uint64_t received = 0;

  static void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (status == WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED && context && info && length >= sizeof(DWORD))
      reinterpret_cast<HeadBytes*>(context)->received += *static_cast<const DWORD*>(info);
  }
};

// The client's state shared by the agent and every response it handed out, so that a body read on
// an abandoned thread keeps the session and the libraries alive.
struct Session {
  std::shared_ptr<const WinHttpApi> api;
  UniqueCertStore root_store;  // the empty extra root store, held for the agent's life
  InternetHandle session;      // declared after the store: closed before it
  AgentTimeouts timeouts;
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
  // One read hands on what WinHTTP holds, or waits for the next bytes when it holds none; it never
  // waits for more once it has some, so a stalled connection cannot hold received bytes back.
  // Gathering small reads (WinHTTP under Wine hands out 8 KiB a call) is the body stream's job.
  Result<std::size_t> read(std::span<std::byte> buffer) override {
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

 private:
  std::shared_ptr<Session> session_;
  InternetHandle connection_;
  InternetHandle request_;
};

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
      if (code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) return transport_error(code, WinHttpStep::Connect);
      return TransportError{TransportErrorKind::InvalidUrl, transport_os_error(code), std::nullopt};
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      return transport_error(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, WinHttpStep::Connect);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    // The path and the query as the URL parser serialized them (the fragment never travels).
    std::wstring object(parts.lpszUrlPath ? parts.lpszUrlPath : L"/");
    if (const auto hash = object.find(L'#'); hash != std::wstring::npos) object.resize(hash);
    if (object.empty()) object = L"/";

    InternetHandle connection(api.connect(session_->session.get(), host.c_str(), parts.nPort, 0), {session_->api});
    if (!connection) return last_transport_error(WinHttpStep::Connect);
    const wchar_t* accept[] = {L"*/*", nullptr};  // WinHTTP sends no Accept header of its own
    // The path goes out exactly as serialized: WinHTTP would otherwise escape some characters again.
    const DWORD flags = (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0) |
                        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    HeadBytes head;  // outlives the request handle, whose callback points at it
    InternetHandle request(api.open_request(connection.get(), L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            accept, flags),
                           {session_->api});
    if (!request) return last_transport_error(WinHttpStep::Connect);
    // Not retryable: the same system refuses the same setting again. Nothing was sent.
    if (auto refused = configure_request(api, request.get(), session_->timeouts, parts.nScheme == INTERNET_SCHEME_HTTPS)) {
      // One I/O link, so that the failure's details name the setting and the system's answer.
      std::string text = "系统拒绝了下载请求的设置：" + std::string(refused->name) + ": " + transport_message(refused->code);
      return TransportError{TransportErrorKind::Http, Error::io(IoErrorKind::Other, std::move(text), refused->code),
                            std::nullopt};
    }
    const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&head);
    // Without the count a 12152 cannot be told from a malformed head, and is taken as one: not
    // retried, since a server that sends a malformed head sends it again.
    const bool counting =
        api.set_option(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, const_cast<DWORD_PTR*>(&context), sizeof(context)) &&
        api.set_status_callback(request.get(), &HeadBytes::on_status, WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE, 0) !=
            WINHTTP_INVALID_STATUS_CALLBACK;

    std::wstring extra;
    for (const auto& [name, value] : headers) extra += utf8_to_wide(name) + L": " + utf8_to_wide(value) + L"\r\n";
    if (!extra.empty() &&
        !api.add_request_headers(request.get(), extra.c_str(), static_cast<DWORD>(extra.size()),
                                 WINHTTP_ADDREQ_FLAG_ADD)) {
      const DWORD code = GetLastError();
      return TransportError{TransportErrorKind::Http, transport_os_error(code), std::nullopt};
    }
    if (!api.send_request(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return last_transport_error(WinHttpStep::Connect);
    const bool received = api.receive_response(request.get(), nullptr);
    const DWORD code = received ? ERROR_SUCCESS : GetLastError();
    api.set_status_callback(request.get(), nullptr, 0, 0);  // the body's reads need no count
    if (!received) return transport_error(code, WinHttpStep::ResponseHead, counting ? head.received : 1);

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!api.query_headers(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) ||
        status > 0xFFFF)
      return transport_error(ERROR_WINHTTP_INVALID_SERVER_RESPONSE, WinHttpStep::ResponseHead,
                             std::max<std::uint64_t>(head.received, 1));  // a head came, unreadable

    HttpResponse response;
    response.status = static_cast<std::uint16_t>(status);
    response.headers = read_response_headers(api, request.get());
    response.body = std::make_unique<WinHttpBody>(session_, std::move(connection), std::move(request));
    return response;
  }

  DomainToAscii domain_to_ascii() const override { return system_domain_to_ascii; }

 private:

  std::shared_ptr<Session> session_;
};

}  // namespace

Result<SharedDownloadAgent> create_download_agent() { return create_download_agent(AgentTimeouts{}); }

Result<SharedDownloadAgent> create_download_agent(const AgentTimeouts& timeouts) {
  KAVREL_TRY_ASSIGN(auto loaded, WinHttpApi::load());
  return create_download_agent(timeouts, std::move(loaded));
}

Result<SharedDownloadAgent> create_download_agent(const AgentTimeouts& timeouts, std::shared_ptr<const WinHttpApi> api_calls) {
  auto session = std::make_shared<Session>();
  session->api = std::move(api_calls);
  session->timeouts = timeouts;
  const WinHttpApi& api = *session->api;

  // The TLS set-up first, before any traffic: an empty in-memory store as the extra root store.
  // Schannel under WinHTTP takes no extra roots, so it adds no trust; its failure is the one TLS
  // set-up failure we report.
  session->root_store = UniqueCertStore(api.cert_open_store(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), {session->api});
  if (!session->root_store) {
    const DWORD code = GetLastError();
    return Error("初始化下载 TLS 失败", os_error(code));
  }

  // Direct connections only: NO_PROXY never reads the proxy variables (Wine's DEFAULT_PROXY would
  // take http_proxy from the environment).
  const std::wstring user_agent = L"KavrelLauncher/" + utf8_to_wide(KAVREL_VERSION);
  session->session = InternetHandle(
      api.open(user_agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0),
      {session->api});
  if (!session->session) {
    const DWORD code = GetLastError();
    return Error("初始化下载连接失败", os_error(code));
  }
  if (auto refused = configure_session(api, session->session.get(), timeouts))
    return Error("初始化下载连接失败", refused_setting_error("系统拒绝了下载连接的设置：", *refused));
  return SharedDownloadAgent(std::make_shared<WinHttpAgent>(std::move(session)));
}

}  // namespace kavrel
