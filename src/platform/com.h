// Owners for COM (support/unique_resource.h): a reference to an object, released once, and one
// initialisation of COM on the calling thread, balanced by CoUninitialize.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "support/unique_resource.h"

namespace kavrel {

struct ReleaseComObject {
  void operator()(IUnknown* object) const noexcept { object->Release(); }
};

// One reference to a COM object, released with Release.
template <class Interface>
using UniqueComPtr = UniqueResource<Interface*, ReleaseComObject>;

struct UninitializeCom {
  void operator()(bool) const noexcept { CoUninitialize(); }
};

// True while it holds an initialisation that succeeded (S_OK or S_FALSE): only those are balanced
// (one refused with RPC_E_CHANGED_MODE is not). It belongs to the thread that made it.
using ComInitialization = UniqueResource<bool, UninitializeCom>;

inline ComInitialization initialize_com(DWORD flags) {
  return ComInitialization(SUCCEEDED(CoInitializeEx(nullptr, flags)));
}

}  // namespace kavrel
