#include <gtest/gtest.h>

#include <vector>

#include "app/command_line.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

std::vector<std::string> split8(const std::string& line) {
  std::vector<std::string> out;
  for (const std::u16string& arg : split_command_line(u16(line))) out.push_back(to_utf8_lossy(arg));
  return out;
}

TEST(CommandLineTest, SplitsByTheWindowsRuntimeRules) {
  struct Case { const char* line; std::vector<std::string> args; };
  const Case cases[] = {
      {"", {""}},
      {"launcher.exe", {"launcher.exe"}},
      {"launcher.exe a b", {"launcher.exe", "a", "b"}},
      {"launcher.exe \t a\t\tb  ", {"launcher.exe", "a", "b"}},
      // The program name: quotes toggle, backslashes are plain characters.
      {"\"C:\\Program Files\\l.exe\" x", {"C:\\Program Files\\l.exe", "x"}},
      {"C:\\Pro\"gram Fi\"les\\l.exe x", {"C:\\Program Files\\l.exe", "x"}},
      {"C:\\dir\\\" x", {"C:\\dir\\ x"}},
      {" a b", {"", "a", "b"}},
      // Quotes group, and may start in the middle of an argument.
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p \"\"", {"p", ""}},
      {"p \"\" x", {"p", "", "x"}},
      {"p \"", {"p", ""}},          // a final open quote keeps an empty argument
      {"p \"a b", {"p", "a b"}},
      // Backslashes count only before a quote: halved, an odd count escapes the quote.
      {"p a\\b c\\\\d", {"p", "a\\b", "c\\\\d"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p \"C:\\dir\\\\\"", {"p", "C:\\dir\\"}},
      {"p \"C:\\dir\\\"", {"p", "C:\\dir\""}},
      {"p \\", {"p", "\\"}},
      // Two quotes inside quotes are one literal quote, and the quoted part goes on.
      {"p \"a\"\"b c\"", {"p", "a\"b c"}},
      {"p \"\"\"\"", {"p", "\""}},
      {"p a\"\"b", {"p", "ab"}},
      // Arguments are kept as written, a "dlldir=" one included.
      {"p dlldir=\"C:\\x y\" -w", {"p", "dlldir=C:\\x y", "-w"}},
      {"p 中文 \"空 格\"", {"p", "中文", "空 格"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split8(c.line), c.args) << c.line;
}

}  // namespace
}  // namespace kavrel
