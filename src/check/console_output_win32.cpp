#include "check/console_output_win32.h"

#include <windows.h>

#include <string>

#include "platform/wide.h"

namespace kavrel {

bool write_stdout_line(std::string_view line) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!out || out == INVALID_HANDLE_VALUE) return false;
  std::string text(line);
  text += '\n';
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    const std::wstring wide = utf8_to_wide(text);
    DWORD written = 0;
    return WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(out, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) return false;
    p += written;
    left -= written;
  }
  return true;
}

}  // namespace kavrel
