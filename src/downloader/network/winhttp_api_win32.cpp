/*
 * Resolves the WinHTTP and crypt32 calls into one shared table of function pointers. Each
 * library's exports are looked up straight into the table's members, then the loaded modules move
 * in beside them, and the table is handed out only when no required export is missing.
 */
#include "downloader/network/winhttp_api_win32.h"

#include <string>

#include "platform/system_library.h"

namespace kavrel {

Result<std::shared_ptr<WinHttpApi>> WinHttpApi::load() {
  auto api = std::make_shared<WinHttpApi>();
  KAVREL_TRY_ASSIGN(SystemExports winhttp, load_system_exports(L"winhttp.dll", {
      {"WinHttpOpen", api->open},
      {"WinHttpConnect", api->connect},
      {"WinHttpOpenRequest", api->open_request},
      {"WinHttpAddRequestHeaders", api->add_request_headers},
      {"WinHttpSendRequest", api->send_request},
      {"WinHttpReceiveResponse", api->receive_response},
      {"WinHttpQueryHeaders", api->query_headers},
      {"WinHttpQueryDataAvailable", api->query_data_available},
      {"WinHttpReadData", api->read_data},
      {"WinHttpSetOption", api->set_option},
      {"WinHttpSetTimeouts", api->set_timeouts},
      {"WinHttpCrackUrl", api->crack_url},
      {"WinHttpCloseHandle", api->close_handle},
      {"WinHttpSetStatusCallback", api->set_status_callback},
      {"WinHttpQueryHeadersEx", api->query_headers_ex, ExportNeed::Optional},
  }));
  KAVREL_TRY_ASSIGN(SystemExports crypt32, load_system_exports(L"crypt32.dll", {
      {"CertOpenStore", api->cert_open_store},
      {"CertCloseStore", api->cert_close_store},
  }));
  // The table must own both modules: the pointers lead into their code, which has to stay loaded
  // after the local lookup results are gone.
  api->winhttp = std::move(winhttp.module);
  api->crypt32 = std::move(crypt32.module);
  // With names missing from both libraries, the winhttp one is reported.
  if (const char* missing = winhttp.missing ? winhttp.missing : crypt32.missing)
    return Error(std::string("系统库缺少函数：") + missing);
  return api;
}

}  // namespace kavrel
