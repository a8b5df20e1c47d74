// The standard error stream of a GUI program: an inherited handle, else the parent's console.
#pragma once

#include <string_view>

namespace kavrel {

// Writes `line` and a line break to `handle`: as UTF-16 through WriteConsoleW to a console, as
// UTF-8 bytes to a file or a pipe. False when a write failed.
bool write_line_to(void* handle, bool console, std::string_view line);

// Writes one UTF-8 line (a line feed is added). Thread-safe; silently does nothing when there is
// no standard error to reach.
void write_stderr_line(std::string_view line);

}  // namespace kavrel
