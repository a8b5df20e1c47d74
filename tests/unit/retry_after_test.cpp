/*
 * Checks how a Retry-After value, either seconds or a date, becomes a delay relative to a given
 * clock time, and how that delay is compared with one minute and turned into milliseconds. The
 * clock is passed in, so the results do not depend on when the test runs.
 */
#include "downloader/network/retry_after.h"

#include <gtest/gtest.h>

namespace kavrel {
namespace {

// 2026-01-01T00:00:00Z, a Thursday.
constexpr std::int64_t kNewYear2026 = 1767225600;

// One tick is 100 ns, so 2'500'000 extra ticks are a quarter of a second.
SystemTicks at(std::int64_t seconds, std::int64_t ticks = 0) { return SystemTicks(seconds * 10'000'000 + ticks); }

// A date 60 s ahead, seen 0.25 s into the first second, leaves 59 s and 750,000,000 ns. A date
// equal to now gives zero (01:00 at +0100 is midnight GMT), while one second earlier is refused.
TEST(RetryAfterTest, SecondsAndDates) {
  struct Case {
    const char* value;
    SystemTicks now;
    std::optional<ServerDelay> delay;
  };
  const SystemTicks now = at(kNewYear2026);
  const std::vector<Case> cases = {
      {"30", now, ServerDelay{30, 0}},
      {" \t30 ", now, ServerDelay{30, 0}},
      {"+30", now, ServerDelay{30, 0}},
      {"0", now, ServerDelay{0, 0}},
      {"18446744073709551615", now, ServerDelay{18446744073709551615u, 0}},
      {"18446744073709551616", now, std::nullopt},
      {"-5", now, std::nullopt},
      {"3 0", now, std::nullopt},
      {"30s", now, std::nullopt},
      {"", now, std::nullopt},
      {"Thu, 01 Jan 2026 00:01:00 GMT", now, ServerDelay{60, 0}},
      // The delay is measured from the clock's 100-nanosecond time, the fraction kept.
      {"Thu, 01 Jan 2026 00:01:00 GMT", at(kNewYear2026, 2'500'000), ServerDelay{59, 750'000'000}},
      {"  Thu, 01 Jan 2026 00:01:01 GMT ", now, ServerDelay{61, 0}},
      {"Thu, 01 Jan 2026 01:00:00 +0100", now, ServerDelay{0, 0}},
      {"Wed, 31 Dec 2025 23:59:59 GMT", now, std::nullopt},  // in the past
      {"Wed, 31 Dec 1969 23:59:59 GMT", at(-100), std::nullopt},  // before 1970
      {"Thursday, 01-Jan-26 00:01:00 GMT", now, std::nullopt},  // not RFC 2822
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value, c.now), c.delay);
  }
}

TEST(RetryAfterTest, OneMinuteLimitAndMilliseconds) {
  // The limit is inclusive, and a single nanosecond beyond it counts.
  EXPECT_TRUE((ServerDelay{60, 0}.within_one_minute()));
  EXPECT_TRUE((ServerDelay{59, 999'999'999}.within_one_minute()));
  EXPECT_FALSE((ServerDelay{60, 1}.within_one_minute()));
  EXPECT_FALSE((ServerDelay{61, 0}.within_one_minute()));
  // The part below a millisecond is cut off, not rounded: 750,999,999 ns gives 750 ms. A delay too
  // large for the type saturates instead of wrapping round.
  EXPECT_EQ((ServerDelay{59, 750'999'999}.as_milliseconds()), std::chrono::milliseconds(59750));
  EXPECT_EQ((ServerDelay{18446744073709551615u, 0}.as_milliseconds()), std::chrono::milliseconds::max());
}

}  // namespace
}  // namespace kavrel
