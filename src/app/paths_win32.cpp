/*
 * Asks Windows for the executable's path and the temporary directory and hands both to
 * derive_launcher_paths, which does the rest without system calls.
 */
#include <windows.h>

#include "app/paths.h"
#include "platform/handle.h"
#include "platform/system_error.h"
#include "platform/wide.h"

namespace kavrel {
namespace {

Result<std::u16string> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // The call may leave an old error code in place on success, and a stale
    // ERROR_INSUFFICIENT_BUFFER would be taken for a cut path.
    SetLastError(ERROR_SUCCESS);
    const DWORD len = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (len == 0) {
      Error cause = last_os_error();
      return Error("读取下载器路径失败", std::move(cause));
    }
    // A full buffer means the path may have been cut: try again with more room.
    if (len < buffer.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(len);
      return from_wide(buffer);
    }
    // Doubling from 260 reaches 66560 units, the first size past this limit, and the loop then
    // gives up.
    if (buffer.size() >= 32768 * 2) return Error("读取下载器路径失败", os_error(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::u16string> temp_directory() {
  using GetTempPath2WFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  // Looked up at run time because older Windows versions lack this export; the static keeps the
  // answer for later calls.
  static const auto get_temp_path2 = find_export<GetTempPath2WFn>(L"kernel32.dll", "GetTempPath2W");
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD len = get_temp_path2 ? get_temp_path2(MAX_PATH + 1, buffer)
                                   : GetTempPathW(MAX_PATH + 1, buffer);
  if (len == 0) {
    Error cause = last_os_error();
    return Error("读取用户临时目录失败", std::move(cause));
  }
  if (len > MAX_PATH + 1) return Error("读取用户临时目录失败", os_error(ERROR_INSUFFICIENT_BUFFER));
  return from_wide(std::wstring_view(buffer, len));
}

}  // namespace

Result<LauncherPaths> resolve_launcher_paths() {
  KAVREL_TRY_ASSIGN(auto exe, executable_path());
  KAVREL_TRY_ASSIGN(auto temp, temp_directory());
  return derive_launcher_paths(exe, temp);
}

}  // namespace kavrel
