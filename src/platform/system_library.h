// Libraries that Windows does not always load from the system folder are loaded from there
// explicitly, never from the launcher's own folder: a DLL planted beside launcher.exe under a
// system name must not run.
#pragma once

#include <windows.h>

#include <string>

#include "platform/handle.h"
#include "support/error.h"

namespace kavrel {

// Loads `name` (for example L"winhttp.dll") from the system folder only. Uses
// LOAD_LIBRARY_SEARCH_SYSTEM32 and, where an old Windows 7 refuses that flag, the full path.
Result<UniqueModule> load_system_library(const wchar_t* name);

// An export of a loaded module; null when absent.
template <class Fn>
Fn module_export(const UniqueModule& module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module.get(), name)));
}

// Looks `name` up into `out`; the first name not found goes into `missing`, for one message that
// names it after a whole table of look-ups.
template <class Fn>
bool look_up_export(const UniqueModule& module, const char* name, Fn& out, std::string& missing) {
  out = module_export<Fn>(module, name);
  if (!out && missing.empty()) missing = name;
  return out != nullptr;
}

}  // namespace kavrel
