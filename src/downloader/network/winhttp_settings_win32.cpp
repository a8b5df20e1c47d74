#include "downloader/network/winhttp_settings_win32.h"

namespace kavrel {

namespace {

// Enough for the probe, four segments and a stream still being dropped, side by side.
constexpr DWORD kMaxConnectionsPerServer = 8;

constexpr std::string_view kTimeouts = "超时（WinHttpSetTimeouts）";
constexpr std::string_view kResponseTimeout = "响应头超时（WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT）";
constexpr std::string_view kRedirectPolicy = "不自动跟随跳转（WINHTTP_OPTION_REDIRECT_POLICY）";
constexpr std::string_view kSecureProtocols = "TLS 1.2 及以上（WINHTTP_OPTION_SECURE_PROTOCOLS）";
constexpr std::string_view kDisabledFeatures = "不用 Cookie、自动跳转和自动认证（WINHTTP_OPTION_DISABLE_FEATURE）";
constexpr std::string_view kNoClientCertificate = "不使用客户端证书（WINHTTP_OPTION_CLIENT_CERT_CONTEXT）";

std::optional<RefusedSetting> refused(std::string_view name) { return RefusedSetting{name, GetLastError()}; }

bool set_dword(const WinHttpApi& api, HINTERNET h, DWORD option, DWORD value) {
  return api.set_option(h, option, &value, sizeof(value)) != FALSE;
}

// Both handles: a name lookup is bounded like connecting, so a stuck resolver ends the attempt
// (WinHTTP answers 12002) instead of holding it; no send timeout; each read, the head's included,
// gets the receive timeout. A refused redirect policy would let WinHTTP follow redirects itself,
// past the five hops and the http(s)-only rule of execute_request.
std::optional<RefusedSetting> configure_common(const WinHttpApi& api, HINTERNET h, const AgentTimeouts& t) {
  if (!api.set_timeouts(h, t.resolve_ms, t.connect_ms, 0, t.receive_ms)) return refused(kTimeouts);
  if (!set_dword(api, h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(t.receive_ms)))
    return refused(kResponseTimeout);
  if (!set_dword(api, h, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER))
    return refused(kRedirectPolicy);
  return std::nullopt;
}

}  // namespace

std::optional<RefusedSetting> configure_session(const WinHttpApi& api, HINTERNET session, const AgentTimeouts& timeouts) {
  if (auto r = configure_common(api, session, timeouts)) return r;
  // TLS 1.2 as the minimum, 1.3 offered where the system knows it: before Windows 11 the flag is
  // refused with ERROR_INVALID_PARAMETER, and TLS 1.2 alone is what remains. Refused too, the
  // system's default would still allow TLS 1.0.
  if (!set_dword(api, session, WINHTTP_OPTION_SECURE_PROTOCOLS,
                 WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) &&
      !set_dword(api, session, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2))
    return refused(kSecureProtocols);
  // Keep-alive connections are pooled per session. WinHTTP bounds the connections per server, not
  // the idle ones (it closes idle connections after its own idle time). Optional: WinHTTP's own
  // default is no bound, and the launcher itself opens only a few at a time. TCP no-delay has no
  // switch: WinHTTP manages its sockets itself.
  set_dword(api, session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, kMaxConnectionsPerServer);
  set_dword(api, session, WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER, kMaxConnectionsPerServer);
  return std::nullopt;
}

std::optional<RefusedSetting> configure_request(const WinHttpApi& api, HINTERNET request, const AgentTimeouts& timeouts,
                                                bool secure) {
  if (auto r = configure_common(api, request, timeouts)) return r;
  // No cookies, no automatic authentication: every answer reaches the caller as it came.
  if (!set_dword(api, request, WINHTTP_OPTION_DISABLE_FEATURE,
                 WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION))
    return refused(kDisabledFeatures);
  // A server that asks for a client certificate, even optionally, makes Windows' WinHTTP fail the
  // handshake with 12044 unless the request says first that it has none (Wine's goes on without).
  // Plain http requests refuse the option (12019).
  if (secure && !api.set_option(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0))
    return refused(kNoClientCertificate);
  return std::nullopt;
}

}  // namespace kavrel
