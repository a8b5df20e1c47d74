/*
 * Checks how the launcher's directories and files are derived from the executable's path and the
 * temporary directory, and how the work directory becomes the name of the instance marker. The
 * marker tests compare hashes, either with known values or between two spellings of one directory,
 * since equal names are what lets two launchers recognise that they share a directory.
 */
#include <gtest/gtest.h>

#include "app/paths.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

std::string s8(const std::u16string& s) { return to_utf8_lossy(s); }

// The id part of the marker for a work directory given as UTF-8.
std::string marker_id(std::u16string_view work_dir) {
  // A wrong prefix is recorded without stopping the test, but a marker shorter than the prefix
  // makes the last substr throw std::out_of_range.
  const std::string marker = s8(instance_marker_name(work_dir));
  const std::string head = "KavrelGameDownloader.Instance.";
  EXPECT_EQ(marker.substr(0, head.size()), head);
  return marker.substr(head.size());
}

TEST(LauncherPathsTest, DerivesEveryPathFromTheExecutableAndTheTemporaryDirectory) {
  Result<LauncherPaths> p =
      derive_launcher_paths(u"D:\\Games\\Demo\\launcher.exe", u"C:\\Users\\u\\AppData\\Local\\Temp\\");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(s8(p->launcher_dir), "D:\\Games\\Demo");
  EXPECT_EQ(s8(p->game_dir), "D:\\Games\\Demo\\Game");
  EXPECT_EQ(s8(p->work_dir), "D:\\Games\\Demo\\.kavrelgame-work");
  EXPECT_EQ(s8(p->lock_file), "D:\\Games\\Demo\\.kavrelgame-work\\.instance.lock");
  // The relative part keeps its forward slash; only the joining separator is a backslash.
  EXPECT_EQ(s8(p->config_file), "D:\\Games\\Demo\\config/config.json");
  EXPECT_EQ(s8(p->cache_dir), "C:\\Users\\u\\AppData\\Local\\Temp\\kavrelgame\\downloader");
  EXPECT_EQ(p->instance_marker, instance_marker_name(p->work_dir));
}

TEST(LauncherPathsTest, TemporaryDirectoryWithoutTrailingSeparator) {
  Result<LauncherPaths> p = derive_launcher_paths(u"C:\\launcher.exe", u"C:\\Temp");
  ASSERT_TRUE(p) << p.error().text();
  // A drive root keeps its own separator, and the paths joined to it get no second one.
  EXPECT_EQ(s8(p->launcher_dir), "C:\\");
  EXPECT_EQ(s8(p->game_dir), "C:\\Game");
  EXPECT_EQ(s8(p->config_file), "C:\\config/config.json");
  EXPECT_EQ(s8(p->cache_dir), "C:\\Temp\\kavrelgame\\downloader");
}

TEST(LauncherPathsTest, ExecutableWithoutParentIsAnError) {
  for (const char16_t* exe : {u"C:\\", u"\\\\server\\share\\", u""}) {
    Result<LauncherPaths> p = derive_launcher_paths(exe, u"C:\\Temp\\");
    ASSERT_FALSE(p) << s8(exe);
    EXPECT_EQ(p.error().text(), "下载器路径缺少父目录");
    // One link in the chain: the error arrives without added context.
    EXPECT_EQ(p.error().chain().size(), 1u);
  }
}

TEST(InstanceMarkerTest, IdIsFnv1aOverLowerCasedUtf16) {
  struct Case { std::u16string work_dir; const char* id; };
  // The hash takes each UTF-16 unit whole, not as two bytes, so ASCII text gives the same id as
  // byte-wise FNV-1a. The empty directory leaves the 64-bit offset basis unchanged.
  const Case cases[] = {
      {u"abc", "E71FA2190541574B"},
      {u"ABC", "E71FA2190541574B"},
      {u"\u4E2D", "AFADA04C867F4498"},  // byte-wise over UTF-8 would be 1E59811B678A02D4
      {u"", "CBF29CE484222325"},
  };
  for (const Case& c : cases) EXPECT_EQ(marker_id(c.work_dir), c.id) << s8(c.work_dir);
}

TEST(InstanceMarkerTest, LetterCaseOfTheDirectoryDoesNotMatter) {
  Result<LauncherPaths> upper = derive_launcher_paths(u"D:\\Games\\Demo\\launcher.exe", u"C:\\T\\");
  Result<LauncherPaths> lower = derive_launcher_paths(u"d:\\games\\demo\\launcher.exe", u"C:\\T\\");
  Result<LauncherPaths> other = derive_launcher_paths(u"D:\\Games\\Other\\launcher.exe", u"C:\\T\\");
  ASSERT_TRUE(upper && lower && other);
  EXPECT_EQ(upper->instance_marker, lower->instance_marker);
  EXPECT_NE(upper->instance_marker, other->instance_marker);
  EXPECT_NE(upper->lock_file, other->lock_file);
  // Non-ASCII letters fold too, by the full mapping with the final-sigma rule.
  EXPECT_EQ(instance_marker_name(u"D:\\ΣΟΦΟΣ"), instance_marker_name(u"d:\\σοφος"));
  // A capital sigma at the end of a word lowers to ς, but an existing σ there stays as it is, so
  // these two differ.
  EXPECT_NE(instance_marker_name(u"D:\\ΣΟΦΟΣ"), instance_marker_name(u"d:\\σοφοσ"));
  // İ lowers to two code points, i and the combining dot U+0307, so a plain i is another
  // directory.
  EXPECT_EQ(instance_marker_name(u"D:\\İ"), instance_marker_name(u"d:\\i\u0307"));
  EXPECT_NE(instance_marker_name(u"D:\\İ"), instance_marker_name(u"d:\\i"));
}

TEST(InstanceMarkerTest, UnpairedSurrogatesHashAsReplacementCharacter) {
  const std::u16string lone = {u'D', u':', u'\\', 0xD800};
  EXPECT_EQ(instance_marker_name(lone), instance_marker_name(u"D:\\\uFFFD"));
}

}  // namespace
}  // namespace kavrel
