// The host check's standard output: a console gets UTF-16 through WriteConsoleW (a console's code
// page would garble Chinese); a pipe or a file gets the UTF-8 bytes.
#pragma once

#include <string_view>

namespace kavrel {

// One UTF-8 line, a line feed added. False when the output could not be written.
bool write_stdout_line(std::string_view line);

}  // namespace kavrel
