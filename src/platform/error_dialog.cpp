/*
 * Converts the caption and the error's text from UTF-8 to UTF-16 and passes them to MessageBoxW,
 * which returns once the box is closed.
 */
#include "platform/error_dialog.h"

#include <windows.h>

#include <string>

#include "platform/wide.h"
#include "support/format.h"

namespace kavrel {

void show_error_dialog(std::string_view caption_suffix, const Error& error) {
  const std::wstring caption = utf8_to_wide(format("Kavrel游戏下载器 - {}", caption_suffix));
  const std::wstring text = utf8_to_wide(error.text());
  // MB_ICONERROR | MB_SETFOREGROUND
  MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace kavrel
