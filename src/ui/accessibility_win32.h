// The window's accessible object: the system's for the window itself, and one child for each
// text (static text role, its current text as the name) and each image (graphic role).
#pragma once

#include <windows.h>
#include <objidl.h>

#include <memory>

#include "platform/com.h"

namespace kavrel {

class MainWindow;

// An IAccessible; the caller holds its one reference.
UniqueComPtr<IUnknown> create_window_accessible(const std::weak_ptr<MainWindow>& window, HWND hwnd);

// After this the object answers every call with "disconnected" (clients may still hold it).
void disconnect_window_accessible(IUnknown* accessible);

}  // namespace kavrel
