#include "platform/system_error.h"

#include <windows.h>

#include "platform/wide.h"

namespace kavrel {

std::string system_message(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD len = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // WinHTTP's codes live in its own message table.
  if (len == 0 && code >= 12000 && code < 12200) {
    HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
    if (winhttp)
      len = FormatMessageW(flags | FORMAT_MESSAGE_FROM_HMODULE, winhttp, code, 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::wstring text;
  if (len != 0 && buffer) text.assign(buffer, len);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  if (text.empty()) return "Unknown error " + std::to_string(code);
  return wide_to_utf8(text);
}

Error os_error(std::uint32_t code) { return Error::os(code, system_message(code)); }

Error last_os_error() { return os_error(GetLastError()); }

}  // namespace kavrel
