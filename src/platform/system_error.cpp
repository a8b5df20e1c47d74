/*
 * Turns Windows error codes into text and Error values. last_os_error passes the thread's code to
 * os_error, which gets its text from system_message; that tries the system's table, then
 * winhttp.dll's for 12000 to 12199.
 */
#include "platform/system_error.h"

#include <windows.h>

#include "platform/handle.h"
#include "platform/wide.h"

namespace kavrel {

namespace {

// FormatMessageW's text from the system's table or a module's, without the trailing line break.
std::optional<std::string> formatted_message(DWORD source, HMODULE module, DWORD code) {
  UniqueLocalMemory buffer;
  // With ALLOCATE_BUFFER the call stores a pointer where its signature asks for text, hence the
  // cast. Inserts such as %1 stay as they are, since no arguments are given.
  const DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | source, module,
                                   code, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  std::wstring text = len && buffer ? std::wstring(static_cast<const wchar_t*>(buffer.get()), len) : std::wstring();
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return wide_to_utf8(text);
}

}  // namespace

std::optional<std::string> module_message(void* module, std::uint32_t code) {
  // With a null module FormatMessageW would search the program's own file instead.
  if (!module) return std::nullopt;
  return formatted_message(FORMAT_MESSAGE_FROM_HMODULE, static_cast<HMODULE>(module), code);
}

std::string system_message(std::uint32_t code) {
  std::optional<std::string> text = formatted_message(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
  // WinHTTP's codes live in its own message table.
  if (!text && code >= 12000 && code < 12200) text = module_message(GetModuleHandleW(L"winhttp.dll"), code);
  return text ? std::move(*text) : "Unknown error " + std::to_string(code);
}

Error os_error(std::uint32_t code) { return Error::os(code, system_message(code)); }

// Call it right after the failure, before another system call replaces the code.
Error last_os_error() { return os_error(GetLastError()); }

}  // namespace kavrel
