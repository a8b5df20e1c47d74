/*
 * Loads a DLL by a search limited to the system folder or, failing that flag, by its full path
 * there.
 */
#include "platform/system_library.h"

#include <string>

#include "platform/system_error.h"

namespace kavrel {

Result<UniqueModule> load_system_library(const wchar_t* name) {
  if (HMODULE m = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return UniqueModule(m);
  const DWORD code = GetLastError();
  // Windows 7 without KB2533623 does not know the flag and fails with ERROR_INVALID_PARAMETER.
  if (code != ERROR_INVALID_PARAMETER) return os_error(code);
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return last_os_error();
  std::wstring path(dir, n);
  path += L'\\';
  path += name;
  // With a full path, this flag makes the search for the DLL's own dependencies start in its
  // folder, not the program's.
  if (HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) return UniqueModule(m);
  return last_os_error();
}

}  // namespace kavrel
