#include "launch/quote_argument.h"

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

// What the started program splits out of "game.exe " and the parameter string.
std::vector<std::u16string> received(const std::vector<std::u16string>& args) {
  std::vector<std::u16string> split = split_command_line(u"\"C:\\My Game\\game.exe\" " + launch_parameters(args));
  split.erase(split.begin());
  return split;
}

struct QuoteCase {
  std::u16string argument, quoted;
};

TEST(QuoteArgumentTest, QuotesOnlyWhatNeedsIt) {
  const QuoteCase cases[] = {
      {u"abc", u"abc"},
      {u"", u"\"\""},
      {u"C:\\My Games", u"\"C:\\My Games\""},
      {u"C:\\My Games\\", u"\"C:\\My Games\\\\\""},
      {u"a\"b", u"\"a\\\"b\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},   // a backslash before a quote: 2*1+1 backslashes
      {u"a\\\\b c", u"\"a\\\\b c\""},    // backslashes before other characters stay as they are
      {u"C:\\bin\\", u"C:\\bin\\"},       // no quoting, so the trailing backslash is safe
      {u"tab\there", u"\"tab\there\""},
      {u"line\nfeed", u"line\nfeed"},    // other white space does not cause quoting
      {u"\"", u"\"\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.argument), c.quoted) << to_utf8_lossy(c.argument);
}

TEST(QuoteArgumentTest, ParametersAreJoinedBySingleSpaces) {
  EXPECT_EQ(launch_parameters({}), u"");
  EXPECT_EQ(launch_parameters({u"a", u"", u"b c"}), u"a \"\" \"b c\"");
}

TEST(QuoteArgumentTest, DllDirKeepsItsPrefixOutsideTheQuotes) {
  const QuoteCase cases[] = {
      {u"dlldir=C:\\Game Data\\bin", u"dlldir=\"C:\\Game Data\\bin\""},
      {u"dlldir=C:\\bin", u"dlldir=C:\\bin"},
      {u"dlldir=", u"dlldir=\"\""},
      {u"dlldir=\"C:\\Game Data\"", u"dlldir=\"C:\\Game Data\""},  // one pair of quotes dropped, then re-quoted
      {u"dlldir=\"C:\\bin\"", u"dlldir=C:\\bin"},
      {u"dlldir=\"\"", u"dlldir=\"\""},
      {u"dlldir=\"", u"dlldir=\"\\\"\""},
      {u"dlldir=\"C:\\bin", u"dlldir=\"\\\"C:\\bin\""},
      {u"dlldir=\"\"x\"\"", u"dlldir=\"\\\"x\\\"\""},  // only one pair goes
      {u"Dlldir=x y", u"\"Dlldir=x y\""},
      {u"xdlldir=a b", u"\"xdlldir=a b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_parameters({c.argument}), c.quoted) << to_utf8_lossy(c.argument);
}

TEST(QuoteArgumentTest, TheGameSplitsOutTheSameList) {
  const std::vector<std::u16string> args = {
      u"abc",
      u"C:\\My Games",
      u"C:\\My Games\\",
      u"C:\\trail\\\\",
      u"a\"b",
      u"\"quoted\"",
      u"",
      u"\\\\server\\share name\\",
      u"dlldir=C:\\Game Data\\bin",
      u"dlldir=C:\\Game Data\\bin\\",
      u"dlldir=C:\\bin",
      u"dlldir=",
      u"dlldir=\"",
      u"dlldir=\"C:\\bin",
      u"Dlldir=x y",
      u16("存档 目录\\"),
      u"\U0001F3AE game",
      std::u16string{u'\xD800', u' ', u'x'},  // an unpaired surrogate passes through
      u"   ",
      u"\t",
      u"-windowed",
  };
  EXPECT_EQ(received(args), args);
  for (const auto& arg : args) EXPECT_EQ(received({arg}), std::vector<std::u16string>{arg}) << to_utf8_lossy(arg);
}

TEST(QuoteArgumentTest, DllDirInItsOwnQuotesArrivesUnquoted) {
  EXPECT_EQ(received({u"dlldir=\"C:\\Game Data\"", u"dlldir=\"\""}),
            (std::vector<std::u16string>{u"dlldir=C:\\Game Data", u"dlldir="}));
}

}  // namespace
}  // namespace kavrel
