// The download agent over WinHTTP: direct connections only, no redirects followed, connect
// timeout 15 s, 60 s per read for the head and the body, TLS 1.2 and later through Schannel with
// full certificate and host name checks.
#pragma once

#include <memory>

#include "downloader/network/http_client.h"
#include "support/error.h"

namespace kavrel {

struct AgentTimeouts {
  int connect_ms = 15'000;
  int receive_ms = 60'000;  // each read, for the response head and the body alike
};

// The agent of one download run. Fails with "初始化下载 TLS 失败" when the extra root store cannot
// be opened.
Result<SharedDownloadAgent> create_download_agent();

// The same with other timeouts; tests use short ones.
Result<SharedDownloadAgent> create_download_agent(const AgentTimeouts& timeouts);

struct WinHttpApi;
// The same over the given WinHTTP calls (WinHttpApi::load's, some replaced): tests stand the
// answers only Windows gives in for Wine's.
Result<SharedDownloadAgent> create_download_agent(const AgentTimeouts& timeouts, std::shared_ptr<const WinHttpApi> api);

}  // namespace kavrel
