// The download agent over WinHTTP: direct connections only, no redirects followed, name lookup
// and connect timeouts of 15 s, 60 s per read for the head and the body, TLS 1.2 and later through
// Schannel with full certificate and host name checks, no client certificate.
#pragma once

#include <memory>

#include "downloader/network/agent_timeouts.h"
#include "downloader/network/http_client.h"
#include "support/error.h"

namespace kavrel {

struct WinHttpApi;

// The agent of one download run. Fails with "初始化下载 TLS 失败" when the extra root store cannot
// be opened, and with "初始化下载连接失败" when the system refuses the session or one of its
// required settings (named in the cause).
Result<SharedDownloadAgent> create_download_agent();

// The same with other timeouts; tests use short ones.
Result<SharedDownloadAgent> create_download_agent(const AgentTimeouts& timeouts);

// The same over the given calls instead of the system's: tests stage what Wine cannot.
Result<SharedDownloadAgent> create_download_agent(const AgentTimeouts& timeouts, std::shared_ptr<const WinHttpApi> api);

}  // namespace kavrel
