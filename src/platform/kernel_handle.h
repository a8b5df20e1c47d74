// The owner of a kernel handle, declared without the Windows headers (a HANDLE is a void*), so
// that headers portable code includes can hold one.
#pragma once

#include <cstdint>

#include "support/unique_resource.h"

namespace kavrel {

// CloseHandle.
struct CloseKernelHandle {
  void operator()(void* handle) const noexcept;
};

// Null and INVALID_HANDLE_VALUE: the calls that make kernel handles fail with either (CreateFileW
// with the second, CreateMutexW and _beginthreadex with the first), and one owner takes both.
struct NoneIsNullOrInvalidHandle {
  static constexpr void* value() noexcept { return nullptr; }
  static bool is(void* handle) noexcept {
    return handle == nullptr || reinterpret_cast<std::intptr_t>(handle) == -1;
  }
};

// A kernel handle: a file, a folder, a thread, a mutex.
using UniqueHandle = UniqueResource<void*, CloseKernelHandle, NoneIsNullOrInvalidHandle>;

}  // namespace kavrel
