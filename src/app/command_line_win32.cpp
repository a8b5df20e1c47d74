/*
 * Splits the process's own command line and drops the first entry, the program name, leaving the
 * launch arguments.
 */
#include <windows.h>

#include "app/command_line.h"
#include "platform/wide.h"

namespace kavrel {

std::vector<std::u16string> collect_launch_args() {
  const wchar_t* line = GetCommandLineW();
  std::vector<std::u16string> args = split_command_line(line ? from_wide(line) : std::u16string());
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace kavrel
