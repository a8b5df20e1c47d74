// The command line split by the Windows rules (the Microsoft C runtime's, 2008 and later).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

// Every argument, the program name first.
std::vector<std::u16string> split_command_line(std::u16string_view command_line);

// The launcher's arguments without the program name, from GetCommandLineW (Windows only).
std::vector<std::u16string> collect_launch_args();

}  // namespace kavrel
