/*
 * Checks a JSON reader through two routes: skipping a whole document, which tests only its syntax,
 * and reading or describing a single value, which also decodes it. The two small helpers turn
 * either route into a message string, so most tests are tables of input and exact expected text.
 * The routes differ on purpose in what they refuse: lone surrogates and numbers too large for a
 * double pass when skipped and fail when decoded. Positions in the messages are part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/json_reader.h"

namespace kavrel {
namespace {

// Reads one whole document of any shape; "ok" or the reader's description.
std::string read_document(std::string_view text) {
  JsonReader reader(text);
  // Skipping stops after one value, so end_document is needed to catch text left behind it, as in
  // "[1] 2". It runs only when the skip succeeded, which keeps the first fault as the one
  // reported.
  Status s = reader.skip_value();
  if (s) s = reader.end_document();
  return s ? "ok" : s.error().message();
}

// The fault for the value in `text` where a string was wanted.
std::string found_instead_of_string(std::string_view text) {
  JsonReader reader(text);
  // Text with no value in it, such as blanks alone, has nothing to describe, so the fault from
  // looking ahead is returned as the answer.
  if (auto c = reader.peek_value(); !c) return c.error().message();
  // The argument supplies the words after "expected" in the message.
  return reader.invalid_type("a string").message();
}

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct Case {
  // A view carries its own length, so a row can hold a NUL byte if the length is given; built from
  // a plain literal it would end at the NUL.
  std::string_view text;
  std::string_view expected;
};

TEST(JsonReaderTest, AcceptsWellFormedDocuments) {
  // 1E+400 is beyond the range of a double but passes, because a skipped number is checked for its
  // form and not converted.
  for (std::string_view text : {
           "null", " true ", "false\r\n\t", "0", "-0.5e-3", "1E+400", "\"\"", "[]", "{}",
           "{\"a\": [1, -2.5e+3, true, false, null, \"\\u00e9\\ud83d\\ude00\", {}], \"b\": {\"c\": []}}",
           "[[], [[]], {\"\": {\"\": null}}]",
       }) {
    EXPECT_EQ(read_document(text), "ok") << text;
  }
}

TEST(JsonReaderTest, DescribesSyntaxFaultsWithTheirPosition) {
  const Case cases[] = {
      // Faults found by looking at the next byte are reported at that byte (1-based column), or
      // at the end of the line when the text ends.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[\n  1,\n  2\n  3]", "expected `,` or `]` at line 4 column 3"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"{}\n\n}", "trailing characters at line 3 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      // Faults found on a byte already read are reported after it.
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"[trUe]", "expected ident at line 1 column 4"},
      {"falsy", "expected ident at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {std::string_view("\"\0\"", 3), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_document(c.text), c.expected) << c.text;
}

// A string that is read must be well-formed UTF-16 in its escapes; a skipped one is not decoded,
// so the same text passes.
TEST(JsonReaderTest, LoneSurrogatesAreRefusedWhereStringsAreReadAndPassWhereSkipped) {
  const Case cases[] = {
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
  };
  for (const Case& c : cases) {
    JsonReader reader(c.text);
    auto read = reader.read_string("a string");
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.expected) << c.text;
    EXPECT_EQ(read_document(c.text), "ok") << c.text;
    // Puts the same string once as an array element and once as an object key, since both places
    // must skip it without decoding.
    const std::string nested = "{\"x\":[" + std::string(c.text) + ",{" + std::string(c.text) + ":1}]}";
    EXPECT_EQ(read_document(nested), "ok") << nested;
  }
}

TEST(JsonReaderTest, DescribesTheValueFoundInsteadOfTheExpectedOne) {
  const Case cases[] = {
      {"5", "integer `5`"},
      {"0", "integer `0`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      // Beyond u64 (or i64 when negative) a number is a float, and so is a negative zero.
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {"-0", "floating point `-0.0`"},
      {"0.0", "floating point `0.0`"},
      {"1.5", "floating point `1.5`"},
      {"100.0", "floating point `100.0`"},
      {"1e2", "floating point `100.0`"},
      {"123.456", "floating point `123.456`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"1e21", "floating point `1e21`"},
      {"1.5E300", "floating point `1.5e300`"},
      {"0.1", "floating point `0.1`"},
      {"1e-5", "floating point `0.00001`"},
      {"1e-7", "floating point `1e-7`"},
      {"-1.25e-6", "floating point `-1.25e-6`"},
      {"0.30000000000000004", "floating point `0.30000000000000004`"},
      {"1e-400", "floating point `0.0`"},
      {"-1e-400", "floating point `-0.0`"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"null", "null"},
      {"\"x\"", "string \"x\""},
      {"\"a\\\"b\\\\c\\u0000\\u001b\\u007f\\u0085\\t\\r\\n/\\b é\"",
       "string \"a\\\"b\\\\c\\0\\u{1b}\\u{7f}\\u{85}\\t\\r\\n/\\u{8} é\""},
  };
  for (const Case& c : cases) {
    // The size of the text can serve as the column because columns count bytes, so é counts as
    // two, and no row contains a raw line break.
    const std::string expected = "invalid type: " + std::string(c.expected) + ", expected a string";
    const std::string message = found_instead_of_string(c.text);
    // A scalar is read before it is described: the fault stands after it.
    EXPECT_EQ(message, expected + " at line 1 column " + std::to_string(c.text.size())) << c.text;
  }
}

TEST(JsonReaderTest, LeavesBracketsInPlaceWhenDescribingThem) {
  // Column 0 shows that the bracket has not been taken, where a scalar would have been read to its
  // end. In the second case the two blanks before the brace are taken, which gives column 2.
  EXPECT_EQ(found_instead_of_string("[1]"), "invalid type: sequence, expected a string at line 1 column 0");
  EXPECT_EQ(found_instead_of_string(" \n  {\"a\":1}"), "invalid type: map, expected a string at line 2 column 2");
}

TEST(JsonReaderTest, ReportsFaultsInsideTheValueItDescribes) {
  // Describing a number converts it, so 1e309, above the largest double of about 1.8e308, fails
  // here although skipping would let it pass. The second row has an exponent too long for a
  // built-in integer type and must give the same fault.
  const Case cases[] = {
      {"1e309", "number out of range at line 1 column 5"},
      {"-1.5e99999999999999999999", "number out of range at line 1 column 25"},
      {"nul!", "expected ident at line 1 column 4"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},
      {"?", "expected value at line 1 column 1"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(found_instead_of_string(c.text), c.expected) << c.text;
}

TEST(JsonReaderTest, DecodesStrings) {
  const Case cases[] = {
      {"\"plain é 中\"", "plain é 中"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\\u0041\\u00e9\\u4E2D\"", "Aé中"},
      {"\"\\ud83d\\ude00|\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80|\xF0\x9F\x98\x80"},
      {"\"a\\u0000b\"", std::string_view("a\0b", 3)},
      {" \"\\u007f\x7f\" ", "\x7f\x7f"},
  };
  for (const Case& c : cases) {
    JsonReader reader(c.text);
    auto value = reader.read_string("a string");
    ASSERT_TRUE(value) << c.text << ": " << value.error().message();
    EXPECT_EQ(*value, c.expected) << c.text;
    // Shows that reading stopped right after the closing quote; blanks may follow, as in the last
    // row.
    EXPECT_TRUE(reader.end_document()) << c.text;
  }
}

TEST(JsonReaderTest, RefusesNestingDeeperThanTheLimit) {
  EXPECT_EQ(read_document(nested_arrays(128)), "ok");
  // Reported at the bracket that opens the level too many.
  EXPECT_EQ(read_document(nested_arrays(129)), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  // Each step adds 5 bytes and one level, so 128 steps fill 640 bytes and reach the limit. The
  // innermost {} is level 129 and opens at column 641.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "{}" + std::string(128, '}');
  EXPECT_EQ(read_document(objects), "recursion limit exceeded at line 1 column 641");
  // Levels that have been closed no longer count.
  EXPECT_EQ(read_document("[" + nested_arrays(127) + "," + nested_arrays(127) + "]"), "ok");
  // Deep input ends at the limit instead of exhausting the stack.
  EXPECT_EQ(read_document(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");
}

}  // namespace
}  // namespace kavrel
