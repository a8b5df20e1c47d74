// Owned Win32 handles: each kind an alias of UniqueResource (support/unique_resource.h), closed on
// every path by its owner.
#pragma once

#include <windows.h>

#include "platform/kernel_handle.h"
#include "support/unique_resource.h"

namespace kavrel {

// What FindFirstFileExW gives when it fails.
struct NoneIsInvalidHandle {
  static HANDLE value() noexcept { return INVALID_HANDLE_VALUE; }
  static bool is(HANDLE handle) noexcept { return handle == INVALID_HANDLE_VALUE; }
};

// A loaded module freed with FreeLibrary.
using UniqueModule = UniqueResource<HMODULE, CloseWith<&FreeLibrary>>;
// A directory listing closed with FindClose.
using UniqueFindHandle = UniqueResource<HANDLE, CloseWith<&FindClose>, NoneIsInvalidHandle>;
// Memory the system allocated for the caller (FORMAT_MESSAGE_ALLOCATE_BUFFER, CommandLineToArgvW).
using UniqueLocalMemory = UniqueResource<HLOCAL, CloseWith<&LocalFree>>;

// Looks up an export at run time (for functions newer than Windows 7); null when absent.
template <class Fn>
Fn find_export(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  if (!m) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

}  // namespace kavrel
