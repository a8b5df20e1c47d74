/*
 * Checks two ways of joining a relative path to a base directory: join_inside, which refuses paths
 * that could lead out of the base, and join_entry_name, which also refuses names that Windows
 * would not keep as written. The tables hold UTF-8 text, converted to UTF-16 for the call and back
 * for the comparison. Forward slashes in the input are expected as backslashes in the result.
 */
#include "installer/join_inside.h"

#include <gtest/gtest.h>

#include "support/utf16.h"

namespace kavrel {
namespace {

const std::u16string base = u"C:\\S\\Game";

struct Case {
  const char* relative;
  const char* joined;  // nullptr: refused
};

TEST(JoinInside, PlainRule) {
  // Empty and "." parts are dropped, and a path with nothing left is refused, since "././/." names
  // only the base itself. A ".." is refused outright, not resolved, so "a/../b" fails although it
  // would end inside the base.
  const Case cases[] = {
      {"a.txt", "C:\\S\\Game\\a.txt"},
      {"bin/game.exe", "C:\\S\\Game\\bin\\game.exe"},
      {"bin\\game.exe", "C:\\S\\Game\\bin\\game.exe"},
      {"a/./b", "C:\\S\\Game\\a\\b"},
      {"a//b", "C:\\S\\Game\\a\\b"},
      {"a/b/", "C:\\S\\Game\\a\\b"},
      {"./a", "C:\\S\\Game\\a"},
      {"a/C:b", "C:\\S\\Game\\a\\C:b"},  // a drive counts only at the start
      {"...", "C:\\S\\Game\\..."},
      {"CON", "C:\\S\\Game\\CON"},        // only entry names have the device rule
      {"游戏/启动.exe", "C:\\S\\Game\\游戏\\启动.exe"},
      {"", nullptr},
      {".", nullptr},
      {"./", nullptr},
      {"././/.", nullptr},
      {"..", nullptr},
      {"../evil.dll", nullptr},
      {"a/../b", nullptr},
      {"a/..", nullptr},
      {"a\\..\\..\\b", nullptr},
      {"/evil.dll", nullptr},
      {"\\evil.dll", nullptr},
      {"C:/evil.dll", nullptr},
      {"C:evil.dll", nullptr},
      {"c:\\evil.dll", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"//server/share/x", nullptr},
      {"\\\\?\\C:\\x", nullptr},
      {"\\\\.\\pipe\\x", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = join_inside(base, u16(c.relative));
    if (c.joined) {
      ASSERT_TRUE(got.has_value()) << c.relative;
      EXPECT_EQ(to_utf8_lossy(*got), c.joined) << c.relative;
    } else {
      EXPECT_FALSE(got.has_value()) << c.relative << " gave " << to_utf8_lossy(got.value_or(u""));
    }
  }
}

TEST(JoinInside, BaseWithTrailingSeparatorGetsNoSecondOne) {
  EXPECT_EQ(join_inside(u"C:\\S\\", u"a"), std::optional<std::u16string>(u"C:\\S\\a"));
}

TEST(JoinInside, EntryNameRuleRefusesWhatWindowsWouldNotStoreAsWritten) {
  // The rules hold for inner parts too, as "dir./x" shows. Device names match in either case and
  // with an extension, even with a space before the dot as in "con .txt". The \x01 literal is
  // split because the hex escape would otherwise take in the b that follows.
  const char* refused[] = {
      "a:b", "dir/file.txt:stream", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "a\x01" "b", "dir/a\x1f",
      "trailing.", "dir./x", "trailing ", "dir /x",
      "CON", "con", "Con.txt", "dir/nul", "NUL.tar.gz", "aux", "PRN.x", "COM1", "com9.log", "LPT1",
      "lpt9", "con .txt", "COM\u00B9", "lpt\u00B2.txt", "COM\u00B3",
      "../x", "/x", "C:x", "",
  };
  for (const char* name : refused)
    EXPECT_FALSE(join_entry_name(base, u16(name)).has_value()) << name;

  // Built in steps because a C string would end at the NUL.
  std::u16string with_nul = u"a";
  with_nul += u'\0';
  with_nul += u"b";
  EXPECT_FALSE(join_entry_name(base, with_nul).has_value());

  // Near misses of the rules above: COM0 and COM10 are not device names, and neither is a longer
  // name that contains one, such as xcon. A leading space is kept, unlike a trailing one.
  const Case accepted[] = {
      {"CONSOLE", "C:\\S\\Game\\CONSOLE"},
      {"COM0", "C:\\S\\Game\\COM0"},
      {"COM10", "C:\\S\\Game\\COM10"},
      {"LPT", "C:\\S\\Game\\LPT"},
      {"xcon", "C:\\S\\Game\\xcon"},
      {"a.b.c", "C:\\S\\Game\\a.b.c"},
      {".hidden", "C:\\S\\Game\\.hidden"},
      {" lead", "C:\\S\\Game\\ lead"},
      {"dir/", "C:\\S\\Game\\dir"},
      {"dir\\sub\\", "C:\\S\\Game\\dir\\sub"},
      {"a/./b", "C:\\S\\Game\\a\\b"},
  };
  for (const Case& c : accepted) {
    const auto got = join_entry_name(base, u16(c.relative));
    ASSERT_TRUE(got.has_value()) << c.relative;
    EXPECT_EQ(to_utf8_lossy(*got), c.joined);
  }
}

}  // namespace
}  // namespace kavrel
