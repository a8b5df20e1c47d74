#include "downloader/network/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kavrel {
namespace {

using namespace std::string_literals;

struct DateCase {
  std::string text;
  std::int64_t seconds;
};

// 1994-11-06T08:49:37Z, the example date of HTTP.
constexpr std::int64_t kExample = 784111777;

template <std::size_t N>
void expect_accepted(const DateCase (&cases)[N]) {
  for (const DateCase& c : cases) {
    const std::optional<std::int64_t> parsed = parse_rfc2822_date(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.seconds) << c.text;
  }
}

template <std::size_t N>
void expect_refused(const std::string (&texts)[N]) {
  for (const std::string& text : texts) EXPECT_EQ(parse_rfc2822_date(text), std::nullopt) << text;
}

TEST(HttpDateTest, ReadsTheFormsOfTheDate) {
  const DateCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"06 Nov 1994 08:49:37 GMT", kExample},     // no day of week
      {"Sun, 6 Nov 1994 08:49:37 GMT", kExample},  // one-digit day
      {"sun, 06 nov 1994 08:49:37 gmt", kExample},
      {"SUN, 06 NOV 1994 08:49:37 Gmt", kExample},
      {"Sun, 06 Nov 1994 08:49 GMT", kExample - 37},  // no seconds
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Mon, 01 Jan 1900 00:00:00 GMT", -2208988800},     // the earliest year
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},    // the latest second
      {"Sun, 06 Nov 01994 08:49:37 GMT", kExample},        // four or more digits
  };
  expect_accepted(cases);
}

TEST(HttpDateTest, WidensObsoleteShortYears) {
  const DateCase cases[] = {
      {"Sun, 06 Nov 94 08:49:37 GMT", kExample},
      {"Sat, 06 Nov 49 08:49:37 GMT", 2519801377},   // below 50: 2049
      {"Mon, 06 Nov 50 08:49:37 GMT", -604422623},   // 50 and above: 1950
      {"Mon, 06 Nov 00 08:49:37 GMT", 973500577},    // 2000
      {"Sun, 06 Nov 094 08:49:37 GMT", kExample},    // three digits: +1900
      {"Mon, 06 Nov 100 08:49:37 GMT", 973500577},
  };
  expect_accepted(cases);
}

TEST(HttpDateTest, AppliesZones) {
  const DateCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 +0000", kExample},
      {"Sun, 06 Nov 1994 08:49:37 -0000", kExample},
      {"Sun, 06 Nov 1994 03:49:37 -0500", kExample},
      {"Sun, 06 Nov 1994 14:19:37 +0530", kExample},
      {"Sat, 05 Nov 1994 23:49:37 -0900", kExample},  // the day of week names the local date
      {"Thu, 01 Jan 1970 00:00:00 +0100", -3600},
      {"Sun, 06 Nov 1994 08:49:37 UT", kExample},
      {"Sun, 06 Nov 1994 03:49:37 EST", kExample},
      {"Sun, 06 Nov 1994 04:49:37 EDT", kExample},
      {"Sun, 06 Nov 1994 02:49:37 CST", kExample},
      {"Sun, 06 Nov 1994 03:49:37 CDT", kExample},
      {"Sun, 06 Nov 1994 01:49:37 MST", kExample},
      {"Sun, 06 Nov 1994 02:49:37 MDT", kExample},
      {"Sun, 06 Nov 1994 00:49:37 PST", kExample},
      {"Sun, 06 Nov 1994 01:49:37 pdt", kExample},
      // Military letters read as UTC, whatever offset they once meant.
      {"Sun, 06 Nov 1994 08:49:37 Z", kExample},
      {"Sun, 06 Nov 1994 08:49:37 A", kExample},
      {"Sun, 06 Nov 1994 08:49:37 m", kExample},
      {"Sun, 06 Nov 1994 08:49:37 Y", kExample},
  };
  expect_accepted(cases);
}

TEST(HttpDateTest, SkipsWhiteSpaceAndCommentsWhereTheGrammarAllows) {
  const DateCase cases[] = {
      {" Sun, 06 Nov 1994 08:49:37 GMT ", kExample},
      {"Sun,06 Nov 1994 08:49:37 GMT", kExample},
      {"Sun , 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sun,\t06\tNov\t1994\t08:49:37\tGMT", kExample},
      {"Sun,   06  Nov   1994   08:49:37   GMT", kExample},
      {"Sun, 06 Nov 1994\r\n 08:49:37 GMT", kExample},      // folded line
      {"Sun, 06 Nov 1994\r\n\t\r\n 08:49:37 GMT", kExample},
      {"Sun, 06(x)Nov(y)1994 08:49:37 GMT", kExample},      // a comment may stand for the blanks
      {"Sun, 06 Nov 1994 08 : 49 : 37 GMT", kExample},
      {"Sun, 06 Nov 1994 (a)08(b):(c)49(d):(e)37 (f)GMT(g)", kExample},
      {"(lead)Sun(day), 06 Nov 1994 08:49:37 GMT (trail)", kExample},
      {"Sun, 06 Nov 1994 08:49:37 GMT (a (nested (twice)) comment)", kExample},
      {"Sun, 06 Nov 1994 08:49:37 GMT (quoted \\) \\( \\\\ pairs)", kExample},
      {"Sun, 06 Nov 1994 08:49:37 GMT (folded\r\n comment)", kExample},
      {"Sun, 06 Nov 1994 08:49:37 GMT (obsolete \\\0 pair)"s, kExample},
  };
  expect_accepted(cases);
}

TEST(HttpDateTest, RefusesOtherFormsAndMalformedText) {
  const std::string texts[] = {
      "",
      "   ",
      "Sunday, 06-Nov-94 08:49:37 GMT",  // RFC 850
      "Sun Nov  6 08:49:37 1994",        // asctime
      "1994-11-06T08:49:37Z",
      "Sun 06 Nov 1994 08:49:37 GMT",     // no comma
      "Sun, 06 November 1994 08:49:37 GMT",
      "Sun, 06Nov1994 08:49:37 GMT",      // the month needs something on each side
      "Sun, 06 Nov 1994(c)08:49:37 GMT",  // a comment alone cannot stand for the blank before the time
      "Sun, 06 Nov 1994 08:49:37(c)GMT",  // nor before the zone
      "Sun, 06 Nov 1994 08:49:37GMT",
      "Sun, 06 Nov 1994 08:49:37",        // no zone
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov 1994 08:9:37 GMT",
      "Sun, 06 Nov 1994 08:49:7 GMT",
      "Sun, 06 Nov 1994 08:49:37.5 GMT",
      "Sun, 06 Nov 1994 08-49-37 GMT",
      "Sun, 006 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT x",
      "Sun, 06 Nov 1994 08:49:37 GMT,",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 EET",
      "Sun, 06 Nov 1994 08:49:37 J",      // the one letter that is not a military zone
      "Sun, 06 Nov 1994 08:49:37 GMT+1",
      "Sun, 06 Nov 1994 08:49:37 0000",
      "Sun, 06 Nov 1994 08:49:37 +000",
      "Sun, 06 Nov 1994 08:49:37 +00000",
      "Sun, 06 Nov 1994 08:49:37 + 0000",
      "Sun, 06 Nov 1994 08:49:37 +0060",  // zone minutes beyond 59
      "Sun, 06 Nov 1994 08:49:37 GMT (open",
      "(open Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT )",
      "Sun, 06 Nov 1994 08:49:37 GMT (a \\",
      "Sun, 06 Nov 1994\r\n08:49:37 GMT",   // a line break must be followed by white space
      "Sun, 06 Nov 1994\n 08:49:37 GMT",
      "Sun, 06 Nov 1994\r 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT\r\n",
      "Sun, 06 Nov 1994 08:49:37 GMT (caf\xc3\xa9)",  // beyond ASCII
      "Sun, 06 Nov 1994 08:49:37 GMT (\\\xc3)",
      "Sun, 06 Nov 1994 08:49:37 GMT (\0)"s,
      "Sun, 06 Nov 1994 08:49:37 GMT\0"s,
  };
  expect_refused(texts);
}

TEST(HttpDateTest, RefusesAWeekdayThatIsNotTheDate) {
  const std::string texts[] = {
      "Mon, 06 Nov 1994 08:49:37 GMT",
      "Sat, 06 Nov 1994 08:49:37 GMT",
      "Sun, 05 Nov 1994 23:49:37 -0900",  // Sunday in UTC, Saturday as written
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06 Nov 1994 08:49:37 GMT",
  };
  expect_refused(texts);
}

TEST(HttpDateTest, ValidatesRanges) {
  const DateCase accepted[] = {
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},   // divisible by 400
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"31 Dec 1969 23:00:00 GMT", -3600},
      {"06 Nov 1994 23:59:59 GMT", kExample + 15 * 3600 + 10 * 60 + 22},
  };
  expect_accepted(accepted);
  const std::string refused[] = {
      "29 Feb 1900 12:00:00 GMT",  // a century not divisible by 400
      "29 Feb 2100 12:00:00 GMT",
      "29 Feb 2023 12:00:00 GMT",
      "30 Feb 2024 12:00:00 GMT",
      "31 Apr 2024 12:00:00 GMT",
      "31 Jun 2024 12:00:00 GMT",
      "31 Sep 2024 12:00:00 GMT",
      "31 Nov 2024 12:00:00 GMT",
      "32 Jan 2024 12:00:00 GMT",
      "00 Jan 2024 12:00:00 GMT",
      "06 Nov 1994 24:00:00 GMT",
      "06 Nov 1994 08:60:00 GMT",
      "06 Nov 1994 08:49:61 GMT",
      "06 Nov 1 08:49:37 GMT",      // a one-digit year is no form at all
      "31 Dec 1899 23:59:59 GMT",   // before the RFC's first year
      "01 Jan 10000 00:00:00 GMT",
      "01 Jan 99999999999999999999 00:00:00 GMT",
  };
  expect_refused(refused);
}

// Second 60 exists only as an inserted leap second, at the end of a month in UTC; it reads as the
// midnight after it.
TEST(HttpDateTest, AcceptsLeapSecondsOnlyAtTheEndOfAMonthInUtc) {
  const DateCase accepted[] = {
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      {"Sat, 31 Dec 2016 18:59:60 -0500", 1483228800},
      {"Sun, 01 Jan 2017 05:29:60 +0530", 1483228800},
      {"Tue, 30 Jun 2015 23:59:60 +0000", 1435708800},
  };
  expect_accepted(accepted);
  const std::string refused[] = {
      "Sun, 06 Nov 1994 08:49:60 GMT",
      "Sat, 31 Dec 2016 23:59:60 +0100",  // 22:59:60 in UTC
      "Sat, 31 Dec 2016 23:58:60 GMT",
      "Fri, 30 Dec 2016 23:59:60 GMT",    // not the last day of the month
  };
  expect_refused(refused);
}

// Every day from 1900 through 2400 (the century rules of 1900, 2000, 2100 and 2400 included),
// against a calendar counted one day at a time: each midnight is one day after the one before,
// and the counted weekday is the only one accepted.
TEST(HttpDateTest, AgreesWithACountedCalendar) {
  const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t expected = -2208988800;  // 1900-01-01, a Monday
  int weekday = 1;
  for (int year = 1900; year <= 2400; ++year) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int lengths[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int month = 0; month < 12; ++month) {
      for (int day = 1; day <= lengths[month] + 1; ++day) {
        const std::string date = std::to_string(day) + " " + months[month] + " " + std::to_string(year);
        if (day > lengths[month]) {
          ASSERT_EQ(parse_rfc2822_date(date + " 00:00 GMT"), std::nullopt) << date;
          continue;
        }
        const std::string text = std::string(days[weekday]) + ", " + date + " 00:00 GMT";
        ASSERT_EQ(parse_rfc2822_date(text), expected) << text;
        const std::string wrong = std::string(days[(weekday + 1) % 7]) + ", " + date + " 00:00 GMT";
        ASSERT_EQ(parse_rfc2822_date(wrong), std::nullopt) << wrong;
        expected += 86400;
        weekday = (weekday + 1) % 7;
      }
    }
  }
}

// Hostile nesting is counted, not recursed into.
TEST(HttpDateTest, DeeplyNestedCommentsDoNotExhaustTheStack) {
  const std::size_t depth = 1'000'000;
  const std::string nested = std::string(depth, '(') + std::string(depth, ')');
  EXPECT_EQ(parse_rfc2822_date("Sun, 06 Nov 1994 08:49:37 GMT " + nested), kExample);
  EXPECT_EQ(parse_rfc2822_date("Sun, 06 Nov 1994 08:49:37 GMT " + std::string(depth, '(')), std::nullopt);
}

}  // namespace
}  // namespace kavrel
