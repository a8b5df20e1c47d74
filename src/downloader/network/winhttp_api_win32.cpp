/*
 * Fills a table of function pointers from two system libraries and hands it out as a shared
 * object. The modules are stored in the same object as the pointers, because a pointer is valid
 * only while its library stays loaded. A table is returned only when both libraries loaded and no
 * required function is missing.
 */
#include "downloader/network/winhttp_api_win32.h"

#include <string>

#include "platform/system_library.h"

namespace kavrel {

Result<std::shared_ptr<WinHttpApi>> WinHttpApi::load() {
  auto api = std::make_shared<WinHttpApi>();
  KAVREL_TRY_ASSIGN_WRAP(auto winhttp, load_system_library(L"winhttp.dll"), "加载 winhttp.dll 失败");
  api->winhttp = std::move(winhttp);
  KAVREL_TRY_ASSIGN_WRAP(auto crypt32, load_system_library(L"crypt32.dll"), "加载 crypt32.dll 失败");
  api->crypt32 = std::move(crypt32);

  // Gathers the names of absent functions over both libraries, so that one error reports them
  // together instead of stopping at the first.
  std::string missing;
  const UniqueModule& w = api->winhttp;
  look_up_export(w, "WinHttpOpen", api->open, missing);
  look_up_export(w, "WinHttpConnect", api->connect, missing);
  look_up_export(w, "WinHttpOpenRequest", api->open_request, missing);
  look_up_export(w, "WinHttpAddRequestHeaders", api->add_request_headers, missing);
  look_up_export(w, "WinHttpSendRequest", api->send_request, missing);
  look_up_export(w, "WinHttpReceiveResponse", api->receive_response, missing);
  look_up_export(w, "WinHttpQueryHeaders", api->query_headers, missing);
  look_up_export(w, "WinHttpQueryDataAvailable", api->query_data_available, missing);
  look_up_export(w, "WinHttpReadData", api->read_data, missing);
  look_up_export(w, "WinHttpSetOption", api->set_option, missing);
  look_up_export(w, "WinHttpSetTimeouts", api->set_timeouts, missing);
  look_up_export(w, "WinHttpCrackUrl", api->crack_url, missing);
  look_up_export(w, "WinHttpCloseHandle", api->close_handle, missing);
  look_up_export(w, "WinHttpSetStatusCallback", api->set_status_callback, missing);
  // Looked up without `missing`, so its absence does not fail the load; read_response_headers
  // tests the pointer for null before using it.
  api->query_headers_ex = module_export<WinHttpQueryHeadersExFn>(w, "WinHttpQueryHeadersEx");
  look_up_export(api->crypt32, "CertOpenStore", api->cert_open_store, missing);
  look_up_export(api->crypt32, "CertCloseStore", api->cert_close_store, missing);
  if (!missing.empty()) return Error("系统库缺少函数：" + missing);
  return api;
}

}  // namespace kavrel
