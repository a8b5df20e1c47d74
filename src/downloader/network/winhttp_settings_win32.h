// What the download agent asks of WinHTTP, on the session handle and again on every request handle
// (Wine applies only a request's timeouts). Every result is checked: a required setting the system
// refuses is reported by name, an optional one is left out and the system's default stays.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string_view>

#include "downloader/network/agent_timeouts.h"
#include "downloader/network/winhttp_api_win32.h"

namespace kavrel {

// A required setting the system refused: its name for the message ("不自动跟随跳转
// （WINHTTP_OPTION_REDIRECT_POLICY）") and the error code WinHTTP gave.
struct RefusedSetting {
  std::string_view name;
  DWORD code = 0;
};

// The session's timeouts (name lookup, connect, receive), redirect policy, TLS 1.2 and later, and
// the connection limit.
std::optional<RefusedSetting> configure_session(const WinHttpApi& api, HINTERNET session, const AgentTimeouts& timeouts);

// One request's timeouts and redirect policy again, no cookies, redirects or automatic
// authentication, and on an https request: no client certificate.
std::optional<RefusedSetting> configure_request(const WinHttpApi& api, HINTERNET request, const AgentTimeouts& timeouts,
                                                bool secure);

}  // namespace kavrel
