/*
 * Checks three parsers used for resuming a download: one for unsigned decimal numbers, one for
 * Content-Range values, and one that picks an ETag or a Last-Modified date from response headers.
 * The first two tables pair an input with the expected value, where an empty optional means the
 * input must be refused. The failure messages carry the input or a label, so a failing row can be
 * found without a debugger. The last test covers lifetime instead of parsing: the validator's name
 * has to stay readable after the headers are destroyed.
 */
#include "downloader/resume_validator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kavrel {
namespace {

// 18446744073709551615, the edge for the overflow rows: this value must parse, and one more must
// be refused.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct U64Case {
  // A std::string and not a C string, because one row holds a NUL after the digit and must keep
  // its length of 2.
  std::string text;
  std::optional<std::uint64_t> value;
};

// The refused large numbers overflow in different places when read digit by digit. In
// 18446744073709551616 the last addition passes the limit (...610 + 6), in ...620 the
// multiplication by ten already does, and 184467440737095516150 has a further digit after a prefix
// equal to kMax.
TEST(ParseU64Test, DigitsWithAnOptionalPlusAndNothingElse) {
  const U64Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"007", 7},
      {"+10", 10},
      {"18446744073709551615", kMax},
      {"+18446744073709551615", kMax},
      {"0000000000000000000018446744073709551615", kMax},  // leading zeros do not overflow
      {"18446744073709551616", std::nullopt},
      {"18446744073709551620", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"184467440737095516150", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1,000", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {std::string("1\0", 2), std::nullopt},
  };
  // Comparing with an optional keeps a parsed 0 apart from a refusal, which a plain number could
  // not do.
  for (const U64Case& c : cases) EXPECT_EQ(parse_u64(c.text), c.value) << c.text;
}

TEST(ParseU64Test, RoundTripsDecimalText) {
  // 4294967296 is the first value that needs more than 32 bits. kMax / 10 * 10 + 5 drops to ...610
  // and climbs back to ...615.
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{10}, std::uint64_t{4294967296},
                          kMax / 10, kMax / 10 * 10 + 5, kMax - 1, kMax})
    EXPECT_EQ(parse_u64(std::to_string(v)), v) << v;
}

struct RangeCase {
  std::string value;
  std::optional<std::uint64_t> start, end, total;  // all nothing when refused
};

// The end is inclusive, so "bytes 0-99/100" covers the whole 100 bytes and the largest end allowed
// is total - 1. Signs are accepted here because each number follows the same rule as in the number
// tests.
TEST(ContentRangeTest, ReadsSatisfiedRanges) {
  const RangeCase cases[] = {
      {"bytes 0-0/1", 0, 0, 1},
      {"bytes 0-99/100", 0, 99, 100},
      {"bytes 5-5/10", 5, 5, 10},
      {"bytes +0-+9/+10", 0, 9, 10},
      {"bytes 0-18446744073709551614/18446744073709551615", 0, kMax - 1, kMax},
      {"bytes 18446744073709551614-18446744073709551614/18446744073709551615", kMax - 1, kMax - 1, kMax},
  };
  for (const RangeCase& c : cases) {
    const std::optional<ContentRange> range = parse_content_range(c.value);
    // Stops the test on a refusal, since reading through an empty optional below would be
    // undefined.
    ASSERT_TRUE(range.has_value()) << c.value;
    EXPECT_EQ(range->start, c.start) << c.value;
    EXPECT_EQ(range->end, c.end) << c.value;
    EXPECT_EQ(range->total, c.total) << c.value;
  }
}

// The unit is case-sensitive and is followed by exactly one space. No other blank is tolerated,
// although blanks around a header value are common.
TEST(ContentRangeTest, RefusesAnythingElse) {
  const std::string values[] = {
      "bytes 0-100/100",  // end must lie before total
      "bytes 5-4/10",     // start after end
      "bytes 0-0/0",
      "Bytes 0-0/1",
      "BYTES 0-0/1",
      "bytes  0-0/1",
      " bytes 0-0/1",
      "bytes 0-0/1 ",
      "bytes 0 -0/1",
      "bytes 0- 0/1",
      "bytes 0-0 /1",
      "bytes 0-0/ 1",
      "bytes=0-0/1",
      "bytes0-0/1",
      "bytes 0-0/*",      // total unknown
      "bytes */100",      // unsatisfied
      "bytes */*",
      "bytes 0-0",
      "bytes 0/1",
      "bytes -0/1",
      "bytes 0-/1",
      "bytes -/1",
      "bytes 0-1-2/3",
      "bytes 0-0/1/2",
      "bytes -1-0/1",
      "bytes 0--1/1",
      "bytes 0-18446744073709551615/18446744073709551616",  // total beyond 64 bits
      "bytes 18446744073709551616-18446744073709551617/18446744073709551618",
      "items 0-0/1",
      "bytes ",
      "",
  };
  for (const std::string& value : values) EXPECT_EQ(parse_content_range(value).has_value(), false) << value;
}

struct ValidatorCase {
  const char* what;
  HttpHeaders headers;
  // Both are set or both are empty; the loop dereferences value after checking only name.
  std::optional<std::string> name, value;  // nothing when no validator
};

constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// A tag that is weak, unquoted or malformed counts as no tag, and the date is tried next. Only the
// first header of each name is looked at: W/"a" followed by "b" yields nothing, even though the
// second tag is strong. An accepted date is returned as received, without being rewritten.
TEST(ReadValidatorTest, PrefersAStrongEntityTagAndFallsBackToADate) {
  const ValidatorCase cases[] = {
      {"strong tag, quotes kept", {{"ETag", "\"abc\""}}, "ETag", "\"abc\""},
      {"empty tag", {{"ETag", "\"\""}}, "ETag", "\"\""},
      {"tag with blanks inside", {{"ETag", "\"a b\""}}, "ETag", "\"a b\""},
      {"name in other case", {{"etag", "\"abc\""}}, "ETag", "\"abc\""},
      {"tag before a date", {{"Last-Modified", kDate}, {"ETag", "\"abc\""}}, "ETag", "\"abc\""},
      {"weak tag and a date", {{"ETag", "W/\"abc\""}, {"Last-Modified", kDate}}, "Last-Modified", kDate},
      {"weak tag alone", {{"ETag", "W/\"abc\""}}, std::nullopt, std::nullopt},
      {"quote inside the tag", {{"ETag", "\"a\"b\""}, {"Last-Modified", kDate}}, "Last-Modified", kDate},
      {"quote inside, no date", {{"ETag", "\"a\"b\""}}, std::nullopt, std::nullopt},
      {"unclosed tag", {{"ETag", "\"abc"}}, std::nullopt, std::nullopt},
      {"single quote", {{"ETag", "\""}}, std::nullopt, std::nullopt},
      {"unquoted tag", {{"ETag", "abc"}}, std::nullopt, std::nullopt},
      {"tag after a blank", {{"ETag", " \"abc\""}}, std::nullopt, std::nullopt},
      {"empty tag value", {{"ETag", ""}}, std::nullopt, std::nullopt},
      {"first tag counts", {{"ETag", "W/\"a\""}, {"ETag", "\"b\""}}, std::nullopt, std::nullopt},
      {"date kept as received",
       {{"last-modified", "sun, 6 nov 94 08:49:37 gmt"}},
       "Last-Modified",
       "sun, 6 nov 94 08:49:37 gmt"},
      {"RFC 850 date", {{"Last-Modified", "Sunday, 06-Nov-94 08:49:37 GMT"}}, std::nullopt, std::nullopt},
      {"asctime date", {{"Last-Modified", "Sun Nov  6 08:49:37 1994"}}, std::nullopt, std::nullopt},
      {"first date counts", {{"Last-Modified", "yesterday"}, {"Last-Modified", kDate}}, std::nullopt, std::nullopt},
      {"neither header", {{"Content-Length", "10"}}, std::nullopt, std::nullopt},
  };
  for (const ValidatorCase& c : cases) {
    const std::optional<ResumeValidator> validator = read_validator(c.headers);
    ASSERT_EQ(validator.has_value(), c.name.has_value()) << c.what;
    // Reached with no validator only when none was expected, so there is nothing more to compare.
    if (!validator) continue;
    EXPECT_EQ(validator->name, *c.name) << c.what;
    EXPECT_EQ(validator->value, *c.value) << c.what;
  }
}

// The name is static text: it outlives the headers it was read from (ASan would see a dangling view).
TEST(ReadValidatorTest, NameOutlivesTheHeaders) {
  std::optional<ResumeValidator> validator;
  {
    // The inner scope destroys the headers before the name is read.
    HttpHeaders headers;
    // Spelled unlike the expected "ETag", so a name taken from the header itself would also fail
    // the comparison.
    headers.add(std::string("eTaG"), std::string("\"abc\""));
    validator = read_validator(headers);
  }
  ASSERT_TRUE(validator.has_value());
  EXPECT_EQ(std::string(validator->name), "ETag");
}

}  // namespace
}  // namespace kavrel
