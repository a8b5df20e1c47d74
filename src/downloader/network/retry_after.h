// The server's delay in a Retry-After header: a number of seconds or a date.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kavrel {

// UTC wall time in 100-nanosecond units since 1970-01-01, the resolution of a Windows FILETIME.
using SystemTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
// Where the current time comes from; tests pass a fixed one.
using SystemClock = std::function<SystemTicks()>;

SystemTicks system_now();

// The longest delay a server may ask for and still be waited for.
inline constexpr std::chrono::seconds kLongestServerDelay{60};

// A delay, exact: a seconds count may be as large as a u64 holds.
struct ServerDelay {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000

  // At most kLongestServerDelay, 60.000000000 s included.
  bool within_one_minute() const {
    const auto longest = static_cast<std::uint64_t>(kLongestServerDelay.count());
    return seconds < longest || (seconds == longest && nanoseconds == 0);
  }
  // As milliseconds (fraction cut off), saturated at the largest count the type holds.
  std::chrono::milliseconds as_milliseconds() const;

  bool operator==(const ServerDelay&) const = default;
};

// `value` with surrounding white space removed: an unsigned decimal number of seconds (an optional
// leading "+", digits only), or else an RFC 2822 date-time, measured from `now`. Nothing for any
// other value, and for a date before `now`, before 1970 or beyond the range of the clock.
std::optional<ServerDelay> parse_retry_after(std::string_view value, SystemTicks now);

}  // namespace kavrel
