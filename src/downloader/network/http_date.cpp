#include "downloader/network/http_date.h"

#include <array>
#include <cstddef>

#include "support/ascii.h"

namespace kavrel {
namespace {

constexpr bool is_wsp(char c) { return c == ' ' || c == '\t'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ctext with the obsolete controls (NO-WS-CTL): ASCII apart from NUL, white space, CR, LF, "(", ")"
// and "\", which a comment holds only as folds, nesting or quoted pairs.
constexpr bool is_ctext(unsigned char c) {
  return (c >= 1 && c <= 8) || c == 11 || c == 12 || (c >= 14 && c <= 31) ||
         (c >= 33 && c <= 127 && c != '(' && c != ')' && c != '\\');
}

// What one run of folding white space and comments held.
struct Gap {
  bool any = false;    // something was skipped
  bool white = false;  // white space outside comments: the run can serve where FWS is required
};

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool next_is_alpha() const { return pos_ < text_.size() && is_alpha(text_[pos_]); }

  bool consume(char c) {
    if (!next_is(c)) return false;
    ++pos_;
    return true;
  }

  // A maximal run of ASCII letters or of digits; empty when the next character is neither.
  std::string_view letters() { return take_while(is_alpha); }
  std::string_view digits() { return take_while(is_digit); }

  // Skips CFWS. Nothing when a comment is malformed or unclosed; a character that cannot start CFWS
  // simply ends the run and is left for the caller's token.
  std::optional<Gap> skip_cfws() {
    Gap gap;
    for (;;) {
      if (pos_ < text_.size() && is_wsp(text_[pos_])) {
        ++pos_;
        gap.any = gap.white = true;
      } else if (at_fold()) {
        pos_ += 2;  // the white space after the line break is taken by the next round
      } else if (next_is('(')) {
        if (!skip_comment()) return std::nullopt;
        gap.any = true;
      } else {
        return gap;
      }
    }
  }

 private:
  template <typename Pred>
  std::string_view take_while(Pred pred) {
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && pred(text_[pos_])) ++pos_;
    return text_.substr(begin, pos_ - begin);
  }

  // A line break belongs to folding white space only when white space follows it.
  bool at_fold() const {
    return pos_ + 2 < text_.size() && text_[pos_] == '\r' && text_[pos_ + 1] == '\n' && is_wsp(text_[pos_ + 2]);
  }

  // Comments nest; a depth counter instead of recursion keeps hostile nesting off the stack.
  bool skip_comment() {
    std::size_t depth = 0;
    do {
      if (at_end()) return false;
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '(') {
        ++depth;
        ++pos_;
      } else if (c == ')') {
        --depth;
        ++pos_;
      } else if (c == '\\') {
        // quoted-pair, with the obsolete form that may quote any ASCII character
        if (pos_ + 1 >= text_.size() || static_cast<unsigned char>(text_[pos_ + 1]) > 127) return false;
        pos_ += 2;
      } else if (is_wsp(static_cast<char>(c)) || is_ctext(c)) {
        ++pos_;
      } else if (at_fold()) {
        pos_ += 2;
      } else {
        return false;
      }
    } while (depth > 0);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Sunday first, so the index is the day of the week counted from Sunday.
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};

template <std::size_t N>
std::optional<int> index_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (equal_ignoring_ascii_case(name, names[i])) return static_cast<int>(i);
  return std::nullopt;
}

struct NamedZone {
  std::string_view name;
  int hours;  // offset from UTC
};
constexpr std::array<NamedZone, 10> kZoneNames = {{{"ut", 0},
                                                   {"gmt", 0},
                                                   {"est", -5},
                                                   {"edt", -4},
                                                   {"cst", -6},
                                                   {"cdt", -5},
                                                   {"mst", -7},
                                                   {"mdt", -6},
                                                   {"pst", -8},
                                                   {"pdt", -7}}};

// The offset in seconds of a zone name. The military letters (every letter but J) carry no reliable
// meaning, so RFC 2822 section 4.3 reads them as -0000: UTC.
std::optional<int> zone_name_offset(std::string_view name) {
  if (name.size() == 1 && ascii_lower(name[0]) != 'j') return 0;
  for (const NamedZone& zone : kZoneNames)
    if (equal_ignoring_ascii_case(name, zone.name)) return zone.hours * 3600;
  return std::nullopt;
}

// A run of digits as a number, or nothing when it exceeds `limit`.
std::optional<int> number(std::string_view digits, int limit) {
  int value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

constexpr bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr int days_in_month(int year, int month) {
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month 1-12), counting from
// 1 March so that the leap day ends its year.
constexpr std::int64_t days_from_civil(int year, int month, int day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The day of the month of a day counted from 1970-01-01.
constexpr int day_of_month(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t day_of_era = z - floor_div(z, 146097) * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  return static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(day_of_month(11017) == 1 && day_of_month(11016) == 29);

constexpr int kMinYear = 1900;
constexpr int kMaxYear = 9999;

// The year as written; the obsolete short forms are widened by RFC 2822 section 4.3.
std::optional<int> read_year(std::string_view digits) {
  if (digits.size() < 2) return std::nullopt;
  const std::optional<int> value = number(digits, kMaxYear);
  if (!value) return std::nullopt;
  if (digits.size() == 2) return *value < 50 ? *value + 2000 : *value + 1900;
  if (digits.size() == 3) return *value + 1900;
  if (*value < kMinYear) return std::nullopt;
  return value;
}

// Exactly two digits, at most `limit`.
std::optional<int> two_digits(std::string_view digits, int limit) {
  if (digits.size() != 2) return std::nullopt;
  return number(digits, limit);
}

}  // namespace

std::optional<std::int64_t> parse_rfc2822_date(std::string_view text) {
  Cursor in(text);
  std::optional<Gap> gap = in.skip_cfws();
  if (!gap) return std::nullopt;

  // [day-of-week ","]
  std::optional<int> weekday;
  if (in.next_is_alpha()) {
    weekday = index_of(in.letters(), kDayNames);
    if (!weekday || !in.skip_cfws() || !in.consume(',') || !in.skip_cfws()) return std::nullopt;
  }

  // day month year: the month name needs white space or a comment on both sides.
  const std::string_view day_digits = in.digits();
  if (day_digits.empty() || day_digits.size() > 2) return std::nullopt;
  const int day = *number(day_digits, 99);
  gap = in.skip_cfws();
  if (!gap || !gap->any) return std::nullopt;
  const std::optional<int> month_index = index_of(in.letters(), kMonthNames);
  if (!month_index) return std::nullopt;
  const int month = *month_index + 1;
  gap = in.skip_cfws();
  if (!gap || !gap->any) return std::nullopt;
  const std::optional<int> year = read_year(in.digits());
  if (!year) return std::nullopt;

  // FWS, then hour ":" minute [":" second]; the obsolete forms allow comments around each number.
  gap = in.skip_cfws();
  if (!gap || !gap->white) return std::nullopt;
  const std::optional<int> hour = two_digits(in.digits(), 23);
  if (!hour || !in.skip_cfws() || !in.consume(':') || !in.skip_cfws()) return std::nullopt;
  const std::optional<int> minute = two_digits(in.digits(), 59);
  if (!minute) return std::nullopt;
  gap = in.skip_cfws();
  if (!gap) return std::nullopt;
  std::optional<int> second = 0;
  if (in.consume(':')) {
    if (!in.skip_cfws()) return std::nullopt;
    second = two_digits(in.digits(), 60);
    if (!second) return std::nullopt;
    gap = in.skip_cfws();
    if (!gap) return std::nullopt;
  }

  // FWS, then the zone.
  if (!gap->white) return std::nullopt;
  int offset = 0;  // seconds east of UTC
  if (in.next_is('+') || in.next_is('-')) {
    const bool west = in.next_is('-');
    in.consume(west ? '-' : '+');
    const std::string_view zone = in.digits();
    if (zone.size() != 4) return std::nullopt;
    const int zone_hours = *number(zone.substr(0, 2), 99);
    const std::optional<int> zone_minutes = number(zone.substr(2), 59);
    if (!zone_minutes) return std::nullopt;
    offset = (zone_hours * 3600 + *zone_minutes * 60) * (west ? -1 : 1);
  } else {
    const std::optional<int> named = zone_name_offset(in.letters());
    if (!named) return std::nullopt;
    offset = *named;
  }

  gap = in.skip_cfws();
  if (!gap || !in.at_end()) return std::nullopt;

  if (day < 1 || day > days_in_month(*year, month)) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, month, day);
  // 1970-01-01 was a Thursday. The day of week names the date as written, before the zone.
  if (weekday && floor_mod(days + 4, 7) != *weekday) return std::nullopt;

  const std::int64_t instant = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  // Second 60 lands on the next midnight UTC; leap seconds are inserted only at the end of a month.
  if (*second == 60 && (floor_mod(instant, 86400) != 0 || day_of_month(floor_div(instant, 86400)) != 1))
    return std::nullopt;
  return instant;
}

}  // namespace kavrel
