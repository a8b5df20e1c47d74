/*
 * Checks how errors are chained and rendered, how the KAVREL_TRY macros hand failures up, how
 * placeholders are filled and how UTF-8 and UTF-16 are converted. The macro tests climb a ladder
 * of small functions: read_config calls read_total, which calls sum_digits and then check_even, so
 * the point of failure decides how many messages wrap the cause. Counted tells whether a wrapping
 * message was built at all.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/format.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

TEST(ErrorTest, ChainJoinsOutermostFirst) {
  Error e = Error("读取下载器配置失败：C:\\x", Error::os(2, "File not found."));
  EXPECT_EQ(e.text(), "读取下载器配置失败：C:\\x: File not found. (os error 2)");
  EXPECT_EQ(e.message(), "读取下载器配置失败：C:\\x");
  // The outermost link is a plain message with no code of its own, while find_os_code looks down
  // the chain and finds the 2 of the system error.
  EXPECT_FALSE(e.os_code().has_value());
  EXPECT_EQ(e.find_os_code(), 2u);
  // The move gives e up to context, so only outer may be read from here on. Its chain has three
  // links: "outer", the configuration message and the system error.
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

// Three levels pass one failure up: a system error, a plain pass-through, and outer messages.
Result<int> digit(char c) {
  if (c < '0' || c > '9') return Error::os(13, "The data is invalid.");
  return c - '0';
}

// The first character that is not a digit ends the loop through the macro, so later ones are not
// looked at. "13" gives 1 + 3 = 4, and an empty text gives 0.
Result<int> sum_digits(std::string_view text) {
  int sum = 0;
  for (char c : text) {
    KAVREL_TRY_ASSIGN(const int d, digit(c));
    sum += d;
  }
  return sum;
}

Status check_even(int n) {
  if (n % 2) return Error(format("{} 不是偶数", n));
  return success();
}

// The count lives outside the object, so the const text method can still raise it. The pointed-to
// int has to outlive the Counted.
struct Counted {
  int* outer_messages;
  std::string text(std::string_view what) const {
    ++*outer_messages;
    return format("读取{}失败", what);
  }
};

Result<int> read_total(std::string_view text, const Counted& outer) {
  int total = 0;
  KAVREL_TRY_ASSIGN_WRAP(total, sum_digits(text), outer.text(text));
  KAVREL_TRY_WRAP(check_even(total), outer.text("总数"));
  // This level adds no message. "2" passes the check above with total 2, then fails here because 2
  // / 2 = 1 is odd, so its error text has one message fewer than that of "12".
  KAVREL_TRY(check_even(total / 2));
  return total;
}

Status read_config(std::string_view text, const Counted& outer) {
  KAVREL_TRY_WRAP(read_total(text, outer), "解析下载器配置失败");
  return success();
}

TEST(ErrorTest, TryPassesValuesAndErrorsOn) {
  struct Case {
    std::string_view text;
    std::string error;  // empty: the value 4 comes through
  };
  const Case cases[] = {
      {"13", ""},
      {"1x", "解析下载器配置失败: 读取1x失败: The data is invalid. (os error 13)"},
      {"12", "解析下载器配置失败: 读取总数失败: 3 不是偶数"},
      {"2", "解析下载器配置失败: 1 不是偶数"},
  };
  for (const auto& c : cases) {
    int outer_messages = 0;
    const Counted outer{&outer_messages};
    Result<int> total = read_total(c.text, outer);
    Status config = read_config(c.text, outer);
    if (c.error.empty()) {
      ASSERT_TRUE(total) << c.text;
      EXPECT_EQ(*total, 4);
      EXPECT_TRUE(config);
      EXPECT_EQ(outer_messages, 0) << "an outer message is made only for a failure";
      continue;
    }
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().text(), c.error);
    ASSERT_FALSE(total);
    // read_config wraps the error of read_total in exactly one more message.
    EXPECT_EQ(total.error().chain().size() + 1, config.error().chain().size());
    EXPECT_EQ(config.error().find_os_code(), c.text == "1x" ? std::optional<std::uint32_t>(13) : std::nullopt);
  }
}

TEST(FormatTest, FillsPlaceholdersInOrder) {
  EXPECT_EQ(format("解析下载器配置失败：{}，{}", "a", "b"), "解析下载器配置失败：a，b");
  EXPECT_EQ(format("ShellExecuteW 返回 {}", 31), "ShellExecuteW 返回 31");
  EXPECT_EQ(format("{} and {}", "only"), "only and {}");
}

TEST(Utf16Test, UnpairedSurrogatesBecomeReplacement) {
  const std::u16string lone_high = {u'a', 0xD800, u'b'};
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xBD
  // escape.
  EXPECT_EQ(to_utf8_lossy(lone_high), "a\xEF\xBF\xBD" "b");
  const std::u16string lone_low_at_end = {u'x', 0xDC00};
  EXPECT_EQ(to_utf8_lossy(lone_low_at_end), "x\xEF\xBF\xBD");
  // A high and a low surrogate join into one code point: 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600,
  // four bytes in UTF-8.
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
