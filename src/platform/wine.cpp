#include "platform/wine.h"

#include <windows.h>

namespace kavrel {

bool running_under_wine() {
  // ntdll is mapped into every process; nothing to load or free.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kavrel
