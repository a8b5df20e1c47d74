// The one way a failure reaches the user: a message box captioned "Kavrel游戏下载器 - {suffix}".
#pragma once

#include <string_view>

#include "support/error.h"

namespace kavrel {

// Shows the error's text with no owner window; returns when the user dismisses the box.
// Callable from any thread; blocks only the calling thread.
void show_error_dialog(std::string_view caption_suffix, const Error& error);

}  // namespace kavrel
