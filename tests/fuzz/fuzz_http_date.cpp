// The RFC 2822 date parser on arbitrary bytes: no crash, results inside the accepted range, the
// result formatted again by the C library reads back the same, and comments around a date change
// nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "downloader/network/http_date.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// 1900-01-01T00:00:00Z and 9999-12-31T23:59:60Z, widened by the largest zone offset (99:59).
constexpr std::int64_t kZoneLimit = 99 * 3600 + 59 * 60;
constexpr std::int64_t kEarliest = -2208988800 - kZoneLimit;
constexpr std::int64_t kLatest = 253402300800 + kZoneLimit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int64_t> parsed = kavrel::parse_rfc2822_date(text);
  if (!parsed) return 0;
  check(*parsed >= kEarliest && *parsed <= kLatest);

  check(kavrel::parse_rfc2822_date("(lead) " + text + " (trail)") == parsed);

  const std::time_t instant = static_cast<std::time_t>(*parsed);
  std::tm utc{};
  if (gmtime_r(&instant, &utc) && utc.tm_year + 1900 >= 1900 && utc.tm_year + 1900 <= 9999) {
    char formatted[64];
    const std::size_t length = std::strftime(formatted, sizeof formatted, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    check(length > 0);
    check(kavrel::parse_rfc2822_date(std::string_view(formatted, length)) == parsed);
  }
  return 0;
}
