// RFC 2822 date-time parsing, for Last-Modified validators and Retry-After dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavrel {

// An RFC 2822 date-time (the IMF-fixdate of HTTP is one form of it) as seconds since
// 1970-01-01T00:00:00Z (negative before 1970). Nothing when it does not parse.
//
// Accepted: the full RFC 2822 syntax including its obsolete forms (section 4): optional day of week,
// which must match the date; 1- or 2-digit day; 2- and 3-digit years (2 digits: +2000 below 50,
// +1900 otherwise; 3 digits: +1900); optional seconds; numeric zones, applied; the zone names UT,
// GMT, EST/EDT, CST/CDT, MST/MDT, PST/PDT, and the military letters, which read as UTC (-0000);
// folding white space and nested comments wherever the grammar allows them. Names are matched
// without regard to ASCII case. Years run from 1900 (the RFC's lower bound) to 9999.
//
// A leap second (second 60) is accepted only where one can be inserted: at 23:59:60 UTC on the last
// day of a month, after the zone is applied. It reads as the following midnight, since the result
// counts no leap seconds.
//
// Refused: the RFC 850 and asctime forms of old HTTP, a numeric zone whose minutes exceed 59, and
// any text beyond ASCII.
std::optional<std::int64_t> parse_rfc2822_date(std::string_view text);

}  // namespace kavrel
