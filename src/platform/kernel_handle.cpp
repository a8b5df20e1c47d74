/*
 * Closes kernel handles here, where the Windows headers may be included.
 */
#include "platform/kernel_handle.h"

#include <windows.h>

namespace kavrel {

void CloseKernelHandle::operator()(void* handle) const noexcept { CloseHandle(handle); }

}  // namespace kavrel
