#include <gtest/gtest.h>

#include "support/error.h"
#include "support/format.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

TEST(ErrorTest, ChainJoinsOutermostFirst) {
  Error e = Error("读取下载器配置失败：C:\\x", Error::os(2, "File not found."));
  EXPECT_EQ(e.text(), "读取下载器配置失败：C:\\x: File not found. (os error 2)");
  EXPECT_EQ(e.message(), "读取下载器配置失败：C:\\x");
  EXPECT_FALSE(e.os_code().has_value());
  EXPECT_EQ(e.find_os_code(), 2u);
  Error outer = std::move(e).context("outer");
  EXPECT_EQ(outer.chain().size(), 3u);
  EXPECT_EQ(outer.text(), "outer: 读取下载器配置失败：C:\\x: File not found. (os error 2)");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error("bad");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad");
  Status s = success();
  EXPECT_TRUE(s);
  Status f = Error("x");
  EXPECT_EQ(f.error().text(), "x");
}

TEST(FormatTest, FillsPlaceholdersInOrder) {
  EXPECT_EQ(format("解析下载器配置失败：{}，{}", "a", "b"), "解析下载器配置失败：a，b");
  EXPECT_EQ(format("ShellExecuteW 返回 {}", 31), "ShellExecuteW 返回 31");
  EXPECT_EQ(format("{} and {}", "only"), "only and {}");
}

TEST(Utf16Test, UnpairedSurrogatesBecomeReplacement) {
  const std::u16string lone_high = {u'a', 0xD800, u'b'};
  EXPECT_EQ(to_utf8_lossy(lone_high), "a\xEF\xBF\xBD" "b");
  const std::u16string lone_low_at_end = {u'x', 0xDC00};
  EXPECT_EQ(to_utf8_lossy(lone_low_at_end), "x\xEF\xBF\xBD");
  const std::u16string pair = {0xD83D, 0xDE00};
  EXPECT_EQ(to_utf8_lossy(pair), "\xF0\x9F\x98\x80");
  EXPECT_EQ(to_utf16("中"), std::u16string(1, 0x4E2D));
}

TEST(Utf16Test, ValidatesUtf8) {
  struct Case { std::string bytes; bool valid; };
  const Case cases[] = {
      {"plain", true},           {"中文", true},
      {"\xEF\xBF\xBD", true},    {"\xFF", false},
      {"\xC0\xAF", false},       {"\xED\xA0\x80", false},  // overlong; surrogate
      {"\xF4\x90\x80\x80", false}, {"\xE4\xB8", false},    // past U+10FFFF; cut short
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace kavrel
