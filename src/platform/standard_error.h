// The standard error stream of a GUI program: an inherited handle, else the parent's console.
#pragma once

#include <string_view>

namespace kavrel {

// Writes one UTF-8 line (a line feed is added). Thread-safe; silently does nothing when there is
// no standard error to reach.
void write_stderr_line(std::string_view line);

}  // namespace kavrel
