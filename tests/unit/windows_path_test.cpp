/*
 * Checks joining, absoluteness, prefix measurement and parent lookup for Windows paths purely as
 * text, so no row needs a file or drive to exist. The tests are tables of UTF-8 literals, which
 * are converted to UTF-16 for the call; path results are converted back for comparison. The last
 * test skips that conversion, because its input cannot be written in UTF-8. The prefix kinds and
 * lengths measured in one table explain the others: the prefix is what a rooted path keeps of its
 * base, and what a parent never cuts into.
 */
#include <gtest/gtest.h>

#include "support/utf16.h"
#include "support/windows_path.h"

namespace kavrel {
namespace {

// The conversion back is lossy, which is harmless here because the joined paths in the table are
// plain ASCII.
std::string join8(const std::string& base, const std::string& appended) {
  return to_utf8_lossy(path_join(u16(base), u16(appended)));
}

std::string parent8(const std::string& path) {
  const std::optional<std::u16string> parent = path_parent(u16(path));
  return parent ? to_utf8_lossy(*parent) : "<none>";
}

// The separator added is a backslash even after a base written with slashes, and none is added
// after an empty base, a trailing separator or a bare drive: "C:" and "x" give "C:x", which stays
// relative to the drive's current directory. An empty appended path still adds one, so "a" becomes
// "a\". A rooted path brings its own separator: "//server/share/dir" and "\x" give
// "//server/share\x".
TEST(PathJoinTest, FollowsTheWindowsRules) {
  struct Case { const char* base; const char* appended; const char* joined; };
  const Case cases[] = {
      // A relative path goes below the base, copied unchanged.
      {"D:\\Games\\Demo", "Game", "D:\\Games\\Demo\\Game"},
      {"D:\\Games\\Demo\\Game", "bin/game.exe", "D:\\Games\\Demo\\Game\\bin/game.exe"},
      {"D:\\Games\\Demo", "config/config.json", "D:\\Games\\Demo\\config/config.json"},
      {"D:\\Games\\Demo", "..\\.\\x", "D:\\Games\\Demo\\..\\.\\x"},
      {"C:\\Temp\\", "kavrelgame", "C:\\Temp\\kavrelgame"},
      {"C:/Temp/", "x", "C:/Temp/x"},
      {"dir/sub", "x", "dir/sub\\x"},
      {"", "x", "x"},
      {"C:", "x", "C:x"},
      {"\\\\server\\share", "x", "\\\\server\\share\\x"},
      {"a", "", "a\\"},
      // Any prefix replaces the base, with or without a root.
      {"D:\\Games\\Demo\\Game", "E:\\Other\\game.exe", "E:\\Other\\game.exe"},
      {"D:\\Games\\Demo", "C:x", "C:x"},
      {"D:\\Games\\Demo", "\\\\srv\\share\\f", "\\\\srv\\share\\f"},
      {"D:\\Games\\Demo", "//srv/share/f", "//srv/share/f"},
      {"D:\\Games\\Demo", "\\\\?\\C:\\f", "\\\\?\\C:\\f"},
      {"D:\\Games\\Demo", "\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      // A leading separator keeps only the base's prefix.
      {"D:\\Games\\Demo\\Game", "\\game.exe", "D:\\game.exe"},
      {"D:\\Games\\Demo\\Game", "/game.exe", "D:/game.exe"},
      {"C:", "\\x", "C:\\x"},
      {"\\\\server\\share\\dir", "\\x", "\\\\server\\share\\x"},
      {"//server/share/dir", "\\x", "//server/share\\x"},
      {"\\\\?\\C:\\dir", "\\x", "\\\\?\\C:\\x"},
      {"\\\\?\\UNC\\srv\\sh\\dir", "\\x", "\\\\?\\UNC\\srv\\sh\\x"},
      {"\\\\?\\Volume{1}\\dir", "\\x", "\\\\?\\Volume{1}\\x"},
      {"\\\\.\\COM1\\dir", "\\x", "\\\\.\\COM1\\x"},
      {"relative\\dir", "\\x", "\\x"},
      // "\\server" without a share is no prefix: it is rooted, and keeps nothing of the base.
      {"D:\\Games", "\\\\server", "D:\\\\server"},
      // A verbatim prefix must be written with backslashes; "//?/" is a UNC path.
      {"D:\\Games", "//?/x", "//?/x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(join8(c.base, c.appended), c.joined) << "base " << c.base << ", appended " << c.appended;
}

// Neither half is enough alone: "\Games" has a root but no drive, and "C:Games" has a drive but no
// root.
TEST(AbsolutePathTest, NeedsAPrefixAndARootedDrive) {
  struct Case { const char* path; bool absolute; };
  const Case cases[] = {
      {"C:\\Games", true},        {"C:/Games", true},    {"C:\\", true},
      {"C:", false},              {"C:Games", false},    {"\\Games", false},
      {"Games\\a", false},        {"", false},           {"\\\\server\\share\\a", true},
      {"\\\\?\\C:\\a", true},     {"\\\\.\\pipe\\x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_absolute_path(u16(c.path)), c.absolute) << c.path;
}

// The length counts the prefix without the separator after it: "\\server\share\x" gives 2 + 6 + 1
// + 5 = 14. "\\?\C:x" is not a verbatim disk, because more text follows the colon, so its whole
// first component counts: 4 + 3 = 7.
TEST(PathPrefixTest, MeasuresEveryKind) {
  struct Case { const char* path; PathPrefixKind kind; std::size_t length; };
  const Case cases[] = {
      {"C:", PathPrefixKind::Disk, 2},
      {"z:\\x", PathPrefixKind::Disk, 2},
      {"1:\\x", PathPrefixKind::None, 0},
      {"\\\\server\\share\\x", PathPrefixKind::Unc, 14},
      {"//server/share", PathPrefixKind::Unc, 14},
      {"\\\\server", PathPrefixKind::None, 0},
      {"\\\\server\\", PathPrefixKind::None, 0},
      {"\\\\\\share", PathPrefixKind::None, 0},
      {"\\\\.\\COM1\\x", PathPrefixKind::Device, 8},
      {"//./COM1", PathPrefixKind::Device, 8},
      {"\\\\?\\C:\\x", PathPrefixKind::VerbatimDisk, 6},
      {"\\\\?\\C:x", PathPrefixKind::Verbatim, 7},
      {"\\\\?\\UNC\\srv\\sh\\x", PathPrefixKind::VerbatimUnc, 14},
      {"\\\\?\\UNC\\srv", PathPrefixKind::VerbatimUnc, 11},
      {"\\\\?\\x/y\\z", PathPrefixKind::Verbatim, 7},
      {"\\x", PathPrefixKind::None, 0},
      {"x", PathPrefixKind::None, 0},
  };
  for (const Case& c : cases) {
    const PathPrefix p = path_prefix(u16(c.path));
    EXPECT_EQ(p.kind, c.kind) << c.path;
    EXPECT_EQ(p.length, c.length) << c.path;
  }
}

// Trailing and doubled separators do not count as components, so "C:/a/b/" gives "C:/a" and
// "C:\a\\b" gives "C:\a".
TEST(PathParentTest, DropsTheLastComponentAndKeepsTheRoot) {
  struct Case { const char* path; const char* parent; };
  const Case cases[] = {
      {"D:\\Games\\Demo\\launcher.exe", "D:\\Games\\Demo"},
      {"C:\\launcher.exe", "C:\\"},
      {"C:/a/b/", "C:/a"},
      {"C:\\a\\\\b", "C:\\a"},
      {"C:x", "C:"},
      {"launcher.exe", ""},
      {"dir/launcher.exe", "dir"},
      {"\\x", "\\"},
      {"\\\\server\\share\\launcher.exe", "\\\\server\\share\\"},
      {"\\\\?\\C:\\dir\\launcher.exe", "\\\\?\\C:\\dir"},
      {"\\\\?\\C:\\a/b", "\\\\?\\C:\\"},  // a slash is an ordinary character in a verbatim path
      {"\\\\?\\UNC\\srv\\sh\\f", "\\\\?\\UNC\\srv\\sh\\"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\"},
      // Bare roots and prefixes have no parent.
      {"C:\\", "<none>"},
      {"C:", "<none>"},
      {"C:\\\\", "<none>"},
      {"\\", "<none>"},
      {"\\\\server\\share\\", "<none>"},
      {"\\\\server\\share", "<none>"},
      {"\\\\?\\C:\\", "<none>"},
      {"", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(parent8(c.path), c.parent) << c.path;
}

// The path is built from code units and compared as UTF-16, since a trip through UTF-8 could not
// carry the lone 0xD800. An absent parent would fail the comparison too.
TEST(PathParentTest, KeepsUnpairedSurrogates) {
  const std::u16string path = {u'C', u':', u'\\', 0xD800, u'\\', u'x'};
  const std::u16string expected = {u'C', u':', u'\\', 0xD800};
  EXPECT_EQ(path_parent(path), expected);
}

}  // namespace
}  // namespace kavrel
