// Prints the system's message for a Windows error code, as the launcher shows it (UTF-8, no
// trailing line break), so tests can compare against the platform's own wording.
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/system_error.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::string text = kavrel::system_message(static_cast<std::uint32_t>(_wtoi(argv[1])));
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
