/*
 * Turns a Retry-After value into an exact delay and converts delays to milliseconds. A plain
 * number is tried first, then a date, whose distance from `now` is computed in ticks with overflow
 * ruled out before each step.
 */
#include "downloader/network/retry_after.h"

#include <limits>

#include "downloader/network/http_date.h"
#include "support/ascii.h"
#include "support/decimal.h"

namespace kavrel {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;

}  // namespace

SystemTicks system_now() {
  return std::chrono::duration_cast<SystemTicks>(std::chrono::system_clock::now().time_since_epoch());
}

std::chrono::milliseconds ServerDelay::as_milliseconds() const {
  using Rep = std::chrono::milliseconds::rep;
  // One second below the quotient, which leaves room for the up to 999 ms added from the
  // nanoseconds.
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 1000 - 1);
  if (seconds > kMaxSeconds) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<Rep>(seconds) * 1000 + static_cast<Rep>(nanoseconds / 1'000'000));
}

std::optional<ServerDelay> parse_retry_after(std::string_view value, SystemTicks now) {
  value = trim(value, " \t\r\n");
  if (const std::optional<std::uint64_t> seconds = parse_u64(value)) return ServerDelay{*seconds, 0};
  const std::optional<std::int64_t> date = parse_rfc2822_date(value);
  if (!date || *date < 0) return std::nullopt;
  if (*date > std::numeric_limits<std::int64_t>::max() / kTicksPerSecond) return std::nullopt;
  const std::int64_t instant = *date * kTicksPerSecond;
  // Only a clock before 1970 can make the subtraction overflow, as `instant` is not negative here.
  if (now.count() < 0 && instant > std::numeric_limits<std::int64_t>::max() + now.count()) return std::nullopt;
  const std::int64_t ticks = instant - now.count();
  if (ticks < 0) return std::nullopt;
  // Example: 15,000,001 ticks give 1 s and 5,000,001 * 100 = 500,000,100 ns.
  return ServerDelay{static_cast<std::uint64_t>(ticks / kTicksPerSecond),
                     static_cast<std::uint32_t>(ticks % kTicksPerSecond * 100)};
}

}  // namespace kavrel
