// The WinHTTP and crypt32 calls the download agent makes, looked up in the libraries loaded from
// the system folder (load_system_library), never imported: the launcher must not pick up a
// winhttp.dll planted beside it. Tests replace single calls to stage what Wine cannot (a refused
// setting, a stuck name lookup).
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <memory>

#include "platform/handle.h"
#include "support/error.h"
#include "support/unique_resource.h"

namespace kavrel {

// WinHTTP's header entry when read with WINHTTP_QUERY_FLAG_WIRE_ENCODING: the bytes as sent
// (WINHTTP_EXTENDED_HEADER's narrow members; mingw-w64's winhttp.h does not declare it yet).
struct WinHttpWireHeader {
  const char* name;
  const char* value;
};
// WinHttpQueryHeadersEx (Windows 10 version 2004 and later; Wine 8 has none).
using WinHttpQueryHeadersExFn = DWORD(WINAPI*)(HINTERNET request, DWORD info_level, ULONGLONG flags, UINT code_page,
                                               DWORD* index, void* header_name, void* buffer, DWORD* buffer_length,
                                               WinHttpWireHeader** headers, DWORD* headers_count);

struct WinHttpApi {
  UniqueModule winhttp;
  UniqueModule crypt32;
  decltype(&::WinHttpOpen) open = nullptr;
  decltype(&::WinHttpConnect) connect = nullptr;
  decltype(&::WinHttpOpenRequest) open_request = nullptr;
  decltype(&::WinHttpAddRequestHeaders) add_request_headers = nullptr;
  decltype(&::WinHttpSendRequest) send_request = nullptr;
  decltype(&::WinHttpReceiveResponse) receive_response = nullptr;
  decltype(&::WinHttpQueryHeaders) query_headers = nullptr;
  WinHttpQueryHeadersExFn query_headers_ex = nullptr;  // optional: null where the system has none
  decltype(&::WinHttpQueryDataAvailable) query_data_available = nullptr;
  decltype(&::WinHttpReadData) read_data = nullptr;
  decltype(&::WinHttpSetOption) set_option = nullptr;
  decltype(&::WinHttpSetTimeouts) set_timeouts = nullptr;
  decltype(&::WinHttpCrackUrl) crack_url = nullptr;
  decltype(&::WinHttpCloseHandle) close_handle = nullptr;
  decltype(&::WinHttpSetStatusCallback) set_status_callback = nullptr;
  decltype(&::CertOpenStore) cert_open_store = nullptr;
  decltype(&::CertCloseStore) cert_close_store = nullptr;

  // Loads winhttp.dll and crypt32.dll from the system folder and looks up every call above.
  static Result<std::shared_ptr<WinHttpApi>> load();
};

// Closes through the library the handle came from, which it keeps loaded while the handle lives.
struct CloseInternetHandle {
  std::shared_ptr<const WinHttpApi> api;
  void operator()(HINTERNET handle) const noexcept { api->close_handle(handle); }
};
struct CloseCertStore {
  std::shared_ptr<const WinHttpApi> api;
  void operator()(HCERTSTORE store) const noexcept { api->cert_close_store(store, 0); }
};

// A WinHTTP handle closed with WinHttpCloseHandle.
using InternetHandle = UniqueResource<HINTERNET, CloseInternetHandle>;
// A certificate store closed with CertCloseStore.
using UniqueCertStore = UniqueResource<HCERTSTORE, CloseCertStore>;

}  // namespace kavrel
