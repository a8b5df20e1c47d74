// The window's accessible object: the system's for the window itself, and one child for each
// text (static text role, its current text as the name) and each image (graphic role).
#pragma once

#include <windows.h>
#include <objidl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/com.h"

namespace kavrel {

// One accessible part of the window: a text (its current text as the name) or an image.
struct AccessibleItem {
  bool is_text = false;
  std::string name;
  RECT screen_rect{};
};

// The window's parts as they are now, in drawing order; nothing once the window is gone.
using AccessibleItems = std::function<std::optional<std::vector<AccessibleItem>>()>;

// An IAccessible showing what `items` gives; the caller holds its one reference.
UniqueComPtr<IUnknown> create_window_accessible(AccessibleItems items, HWND hwnd);

// After this the object answers every call with "disconnected" (clients may still hold it).
void disconnect_window_accessible(IUnknown* accessible);

}  // namespace kavrel
