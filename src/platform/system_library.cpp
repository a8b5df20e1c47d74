/*
 * Loads a DLL by bare name from the system folder, then fills a caller's table of function
 * pointers from it, returning the module that keeps them valid.
 */
#include "platform/system_library.h"

#include <string>

#include "platform/system_error.h"
#include "platform/wide.h"

namespace kavrel {

Result<UniqueModule> load_system_library(const wchar_t* name) {
  if (HMODULE m = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return UniqueModule(m);
  const DWORD code = GetLastError();
  // Windows 7 without KB2533623 does not know the flag and fails with ERROR_INVALID_PARAMETER.
  if (code != ERROR_INVALID_PARAMETER) return os_error(code);
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // Success gives the length without the terminator; a buffer too small gives the size needed, so
  // `dir` is unusable then.
  if (n == 0 || n >= MAX_PATH) return last_os_error();
  std::wstring path(dir, n);
  path += L'\\';
  path += name;
  // With a full path, this flag makes the DLL's own dependencies resolve from its folder, not the
  // program's.
  if (HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) return UniqueModule(m);
  return last_os_error();
}

Result<SystemExports> load_system_exports(const wchar_t* name, std::initializer_list<ExportEntry> exports) {
  KAVREL_TRY_ASSIGN_WRAP(UniqueModule module, load_system_library(name), "加载 " + wide_to_utf8(name) + " 失败");
  SystemExports loaded{std::move(module)};
  // The lookup comes first in the condition, so every slot is written even after a required export
  // was missing.
  for (const ExportEntry& entry : exports)
    if (!entry.look_up(loaded.module) && entry.required() && !loaded.missing) loaded.missing = entry.name();
  return loaded;
}

}  // namespace kavrel
