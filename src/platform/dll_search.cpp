#include "platform/dll_search.h"

#include <string>

#include "platform/handle.h"
#include "platform/system_library.h"

namespace kavrel {

void restrict_dll_search_to_system_folder() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  if (auto set_default = find_export<SetDefaultDllDirectoriesFn>(L"kernel32.dll", "SetDefaultDllDirectories"))
    set_default(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Wine resolves the delay imports of its own system libraries (GDI+ takes windowscodecs on its
  // first picture, the shell propsys) with the process's original search path, executable folder
  // first, whatever the default directories say. Loaded here from System32, the later loads by
  // name find them already in the process. Kept loaded for the life of the process.
  for (const wchar_t* name : {L"windowscodecs.dll", L"propsys.dll"}) {
    if (Result<UniqueModule> module = load_system_library(name)) module->release();
  }
}

FARPROC WINAPI load_delayed_library_from_system_folder(unsigned notify, PDelayLoadInfo info) {
  if (notify != dliNotePreLoadLibrary || !info || !info->szDll) return nullptr;
  // Delay-import names are ASCII ("gdiplus.dll").
  std::wstring name;
  for (const char* c = info->szDll; *c; ++c) name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  Result<UniqueModule> module = load_system_library(name.c_str());
  // Kept for the life of the process, as the helper keeps what it loads itself. When the system copy
  // cannot be loaded the helper's own LoadLibraryA runs, limited to System32 by the default
  // directories above.
  if (!module) return nullptr;
  return reinterpret_cast<FARPROC>(module.value().release());
}

}  // namespace kavrel
