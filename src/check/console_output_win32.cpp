/*
 * Writes one line to standard output; GetConsoleMode succeeds only for a console handle, which
 * picks the way of writing.
 */
#include "check/console_output_win32.h"

#include <windows.h>

#include "platform/standard_error.h"

namespace kavrel {

bool write_stdout_line(std::string_view line) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!out || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return write_line_to(out, GetConsoleMode(out, &mode) != 0, line);
}

}  // namespace kavrel
