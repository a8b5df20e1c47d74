/*
 * Reads JSON text from front to back with the caller in charge: it peeks at a value, enters a
 * container, asks for one element or member after another, then closes the container. pos_ is the
 * shared cursor, so each value must be read in full before the next is asked for. depth_ picks the
 * entry of first_ that says whether the open container still awaits its first item, which keeps
 * nested containers from disturbing the outer one. Syntax errors come back as Error values naming
 * a line and column.
 */
#include "support/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "support/format.h"
#include "support/hex.h"
#include "support/unicode.h"
#include "support/utf16.h"

namespace kavrel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text in double quotes, with the characters that would not show plainly escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    // The loop has no step of its own; this call moves i past the code point it returns.
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (needs_debug_escape(cp)) {
          out += "\\u{" + to_hex(cp, HexLetters::Lower) + "}";
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

// The shortest text that reads back as `v`: plain decimals while the decimal point lies within 16
// digits of the first one, else d.ddde±N; an integral value keeps a ".0" so it reads as a float.
std::string shortest_float(double v) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. That
  // is far below 64 characters, so the result's error code needs no check.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e±XX
  std::string out;
  if (s.front() == '-') {
    out = "-";
    s.remove_prefix(1);
  }
  // Zero has no significant digit to place. The sign is already in out, so negative zero gives
  // "-0.0".
  if (v == 0) return out + "0.0";
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) if (c != '.') digits += c;
  std::string_view exp_text = s.substr(e + 1);
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  if (exp_negative) exp10 = -exp10;

  const int len = static_cast<int>(digits.size());
  // The value is 0.DIGITS times ten to the power of point. 1500 is written as 1.5e+03, so digits
  // is "15" and point is 4.
  const int point = exp10 + 1;  // digits before the decimal point
  // The point lies at or behind the last digit, so zeros fill the gap: "15" with point 4 gives
  // "1500.0".
  if (point >= len && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - len), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls between two digits: "125" with point 2 gives "12.5".
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Zeros go between the point and the first digit: "15" with point -3 gives "0.00015". The
    // smallest power of ten written this way is 0.00001; 0.000001 becomes "1e-6".
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (len > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(point - 1);
  }
  return out;
}

// Whether a number that does not fit a double is too large (rather than too small): where its
// first significant digit stands relative to the decimal point, moved by the exponent.
bool exceeds_double(std::string_view number) {
  if (number.front() == '-') number.remove_prefix(1);
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  // Without a '.', find returns npos and the minimum places the point at the end of the mantissa.
  const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;  // zero
  // Counts how far the point lies behind the first non-zero digit: 2 for "12.5", 0 for "0.1", -2
  // for "0.001".
  long long point = first < dot ? static_cast<long long>(dot - first) : -static_cast<long long>(first - dot - 1);
  if (e != std::string_view::npos) {
    std::string_view exp_text = number.substr(e + 1);
    const bool negative = exp_text.front() == '-';
    if (exp_text.front() == '+' || negative) exp_text.remove_prefix(1);
    long long exp10 = 0;
    // The cap keeps an exponent of any length from overflowing, and 10^12 still outweighs the
    // digits of any text of ordinary size.
    for (char c : exp_text) exp10 = std::min(exp10 * 10 + (c - '0'), 1'000'000'000'000LL);
    point += negative ? -exp10 : exp10;
  }
  // The sign is enough only because the number is already known not to fit: doubles end near
  // 10^308 and 10^-324, far from 1 on both sides. "1e400" gives 401, too large; "1e-400" gives
  // -399, too small.
  return point > 0;
}

}  // namespace

Error JsonReader::error_at(std::size_t index, std::string_view description) const {
  const std::string_view before = text_.substr(0, index);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t last_break = before.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? index : index - last_break - 1;
  return Error(format("{} at line {} column {}", description, static_cast<std::uint64_t>(line),
                      static_cast<std::uint64_t>(column)));
}

Error JsonReader::error_here(std::string_view description) const { return error_at(pos_, description); }

// For an error about a byte that was looked at but not consumed: counting it in gives the same
// column error_here gives once the byte is consumed. At the end of the text there is no such byte,
// hence the cap.
Error JsonReader::error_at_peek(std::string_view description) const {
  return error_at(std::min(text_.size(), pos_ + 1), description);
}

// Skips whitespace for good but leaves the returned character in place, so repeated calls give the
// same answer.
std::optional<char> JsonReader::peek() {
  while (!at_end()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return c;
    ++pos_;
  }
  return std::nullopt;
}

Result<char> JsonReader::peek_value() {
  if (const auto c = peek()) return *c;
  return error_at_peek("EOF while parsing a value");
}

Status JsonReader::enter() {
  // Checked before the increment, so depth_ stays within kMaxDepth as an index into first_. It
  // also bounds the recursion of skip_value.
  if (depth_ >= kMaxDepth) return error_at_peek("recursion limit exceeded");
  ++depth_;
  first_[static_cast<std::size_t>(depth_)] = true;
  // Steps over the opening bracket without looking at it; the caller must have peeked at it first.
  ++pos_;
  return success();
}

Status JsonReader::begin_array() { return enter(); }
Status JsonReader::begin_object() { return enter(); }

// True means the cursor is at an element, which the caller must read before calling again. False
// leaves the ']' for end_array. For "[1,2]" the answers are true, true, false.
Result<bool> JsonReader::next_element() {
  auto c = peek();
  if (!c) return error_at_peek("EOF while parsing a list");
  if (*c == ']') return false;
  // The first element has no comma before it; later ones must have one.
  if (first_[static_cast<std::size_t>(depth_)]) {
    first_[static_cast<std::size_t>(depth_)] = false;
  } else if (*c == ',') {
    consume();
    c = peek();
    if (!c) return error_at_peek("EOF while parsing a value");
    if (*c == ']') return error_at_peek("trailing comma");
  } else {
    return error_at_peek("expected `,` or `]`");
  }
  return true;
}

Status JsonReader::end_array() {
  const auto c = peek();
  if (!c) return error_at_peek("EOF while parsing a list");
  if (*c == ']') {
    consume();
    --depth_;
    return success();
  }
  // Reached when the caller stops before the array does. A comma directly before ']' is a trailing
  // comma; with anything else after it, the array holds more than the caller wanted.
  if (*c == ',') {
    consume();
    const auto after = peek();
    if (after && *after == ']') return error_at_peek("trailing comma");
  }
  return error_at_peek("trailing characters");
}

// An empty optional means the closing '}', which stays for end_object; a member whose name is ""
// still gives a value. After a name, member_colon must come before the value is read.
Result<std::optional<std::string>> JsonReader::next_member() {
  auto c = peek();
  if (!c) return error_at_peek("EOF while parsing an object");
  if (*c == '}') return std::optional<std::string>();
  if (first_[static_cast<std::size_t>(depth_)]) {
    first_[static_cast<std::size_t>(depth_)] = false;
  } else if (*c == ',') {
    consume();
    c = peek();
    if (!c) return error_at_peek("EOF while parsing a value");
  } else {
    return error_at_peek("expected `,` or `}`");
  }
  if (*c == '}') return error_at_peek("trailing comma");
  if (*c != '"') return error_at_peek("key must be a string");
  consume();
  reading_name_ = true;
  auto name = read_string_body();
  // Cleared before the result is checked, so a malformed name does not leave the flag set.
  reading_name_ = false;
  if (!name) return name.take_error();
  return std::optional<std::string>(std::move(*name));
}

Status JsonReader::member_colon() {
  const auto c = peek();
  if (!c) return error_at_peek("EOF while parsing an object");
  if (*c != ':') return error_at_peek("expected `:`");
  consume();
  return success();
}

Status JsonReader::end_object() {
  const auto c = peek();
  if (!c) return error_at_peek("EOF while parsing an object");
  if (*c == '}') {
    consume();
    --depth_;
    return success();
  }
  if (*c == ',') return error_at_peek("trailing comma");
  return error_at_peek("trailing characters");
}

Result<std::string> JsonReader::read_string(std::string_view expected) {
  KAVREL_TRY_ASSIGN(const char c, peek_value());
  if (c != '"') return invalid_type(expected);
  consume();
  return read_string_body();
}

Result<std::optional<std::string>> JsonReader::read_optional_string(std::string_view expected) {
  if (const auto c = peek(); c && *c == 'n') {
    // The 'n' alone decides for null, so "nope" fails in read_ident and not as a wrong type.
    consume();
    KAVREL_TRY(read_ident("ull"));
    return std::optional<std::string>();
  }
  KAVREL_TRY_ASSIGN(std::string s, read_string(expected));
  return std::optional<std::string>(std::move(s));
}

// Expects the cursor on the first byte of the value. A scalar is read to its end first, so a
// syntax error inside it is returned in place of the type error. A number 12 where "a string" is
// expected gives "invalid type: integer `12`, expected a string", with the position after the
// number.
Error JsonReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (current()) {
    case 'n':
    case 't':
    case 'f': {
      const char c = text_[pos_++];
      const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      KAVREL_TRY(read_ident(rest));
      found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      ++pos_;
      KAVREL_TRY_ASSIGN(const std::string s, read_string_body());
      found = "string " + debug_quoted(s);
      break;
    }
    // Containers are not entered; the cursor stays on the bracket.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (current() != '-' && !is_digit(current())) return error_at_peek("expected value");
      KAVREL_TRY_ASSIGN(const auto number, scan_number());
      KAVREL_TRY_ASSIGN(found, describe_number(number));
    }
  }
  return error_here(format("invalid type: {}, expected {}", found, expected));
}

Status JsonReader::skip_value() {
  // Raises skipping_ for the length of this call and lowers it on every way out, including the
  // returns hidden in the KAVREL_TRY macros. It is a count because skip_value calls itself: the
  // end of an inner call must not end the outer skip.
  struct Skipping {
    int& level;
    explicit Skipping(int& l) : level(l) { ++level; }
    ~Skipping() { --level; }
  } skipping(skipping_);
  KAVREL_TRY_ASSIGN(const char c, peek_value());
  switch (c) {
    case 'n': consume(); return read_ident("ull");
    case 't': consume(); return read_ident("rue");
    case 'f': consume(); return read_ident("alse");
    case '"': {
      consume();
      // Read like any other string, since its end can only be found by following the escapes; the
      // text is dropped.
      KAVREL_TRY(read_string_body());
      return success();
    }
    case '[': {
      KAVREL_TRY(begin_array());
      for (;;) {
        KAVREL_TRY_ASSIGN(const bool more, next_element());
        if (!more) break;
        KAVREL_TRY(skip_value());
      }
      return end_array();
    }
    case '{': {
      KAVREL_TRY(begin_object());
      for (;;) {
        KAVREL_TRY_ASSIGN(const auto name, next_member());
        if (!name) break;
        KAVREL_TRY(member_colon());
        KAVREL_TRY(skip_value());
      }
      return end_object();
    }
    default: {
      if (c != '-' && !is_digit(c)) return error_at_peek("expected value");
      KAVREL_TRY(scan_number());
      return success();
    }
  }
}

Status JsonReader::end_document() {
  if (peek()) return error_at_peek("trailing characters");
  return success();
}

// The caller has consumed the first letter. What follows the word is not checked here: in "nullx"
// the 'x' is left for the next read to reject.
Status JsonReader::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) return error_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return error_here("expected ident");
  }
  return success();
}

// Starts behind the opening quote and consumes the closing one. Plain runs are copied in one piece
// and only escapes are handled singly.
Result<std::string> JsonReader::read_string_body() {
  std::string out;
  std::size_t start = pos_;
  for (;;) {
    while (!at_end()) {
      // As a signed char, the bytes of a multi-byte UTF-8 character would be negative and pass for
      // control characters.
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    if (at_end()) return error_here("EOF while parsing a string");
    out.append(text_.substr(start, pos_ - start));
    const char b = text_[pos_++];
    if (b == '"') return out;
    if (b != '\\') return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    KAVREL_TRY(read_escape(out));
    // The next run begins behind the escape, whose own bytes must not be copied.
    start = pos_;
  }
}

Status JsonReader::read_escape(std::string& out) {
  if (at_end()) return error_here("EOF while parsing a string");
  switch (text_[pos_++]) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': return read_unicode_escape(out);
    default: return error_here("invalid escape");
  }
  return success();
}

Status JsonReader::read_unicode_escape(std::string& out) {
  const auto first = read_hex4();
  if (!first) return first.error();
  const char16_t lead = *first;
  // Outside the surrogate range one escape is a whole code point.
  if (lead < 0xD800 || lead > 0xDFFF) {
    append_utf8(out, lead);
    return success();
  }
  if (skipping_ > 0 || reading_name_) {
    // A skipped string is never used, and a member name only matched against the configuration's
    // own names: a lone surrogate reads as U+FFFD there, which no such name holds.
    const bool paired = lead <= 0xDBFF && text_.size() - pos_ >= 6 && text_[pos_] == '\\' &&
                        text_[pos_ + 1] == 'u';
    if (paired) {
      const std::size_t at = pos_;
      pos_ += 2;
      // A failure here is not returned. The cursor goes back, and the bad escape is reported when
      // the string loop reaches it again.
      const auto trail = read_hex4();
      if (trail && *trail >= 0xDC00 && *trail <= 0xDFFF) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (*trail - 0xDC00));
        return success();
      }
      pos_ = at;  // not a trailing surrogate: read again as an escape of its own
    }
    // Stands for the lone half only; a valid pair right behind it is still decoded as one
    // character.
    append_utf8(out, 0xFFFD);
    return success();
  }
  if (lead >= 0xDC00) return error_here("lone leading surrogate in hex escape");
  // A leading surrogate: only "\u" and a trailing surrogate may follow.
  for (const char expected : {'\\', 'u'}) {
    if (at_end()) return error_here("EOF while parsing a string");
    if (text_[pos_++] != expected) return error_here("unexpected end of hex escape");
  }
  const auto second = read_hex4();
  if (!second) return second.error();
  const char16_t trail = *second;
  if (trail < 0xDC00 || trail > 0xDFFF) return error_here("lone leading surrogate in hex escape");
  append_utf8(out, 0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (trail - 0xDC00));
  return success();
}

Result<char16_t> JsonReader::read_hex4() {
  if (text_.size() - pos_ < 4) {
    // Moving to the end makes the error point there and not at the start of the cut-off escape.
    pos_ = text_.size();
    return error_here("EOF while parsing a string");
  }
  unsigned value = 0;
  bool valid = true;
  // All four characters are consumed even after a bad one, so the error position does not depend
  // on which was wrong.
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(static_cast<unsigned char>(text_[pos_++]));
    valid = valid && digit >= 0;
    // A bad digit counts as 0, which keeps -1 out of the shifted value; valid remembers the
    // failure.
    value = value << 4 | static_cast<unsigned>(std::max(digit, 0));
  }
  if (!valid) return error_here("invalid escape");
  return static_cast<char16_t>(value);
}

// Checks the JSON grammar and returns the number's own characters, leaving their value to the
// caller. From "-12.5e3," it returns "-12.5e3" and stops at the comma.
Result<std::string_view> JsonReader::scan_number() {
  const std::size_t start = pos_;
  if (current() == '-') {
    ++pos_;
    if (at_end()) return error_here("EOF while parsing a value");
  }
  const char lead = text_[pos_++];
  if (lead == '0') {
    // A leading zero must stand alone before the point or exponent: "0.5" passes, "01" does not.
    if (is_digit(current())) return error_at_peek("invalid number");
  } else if (is_digit(lead)) {
    while (is_digit(current())) ++pos_;
  } else {
    return error_here("invalid number");
  }
  if (current() == '.') {
    ++pos_;
    if (!is_digit(current())) return error_at_peek(at_end() ? "EOF while parsing a value" : "invalid number");
    while (is_digit(current())) ++pos_;
  }
  if (current() == 'e' || current() == 'E') {
    ++pos_;
    if (current() == '+' || current() == '-') ++pos_;
    if (at_end()) return error_here("EOF while parsing a value");
    // The digit is consumed before the test, so error_here already counts the wrong byte.
    if (!is_digit(text_[pos_++])) return error_here("invalid number");
    while (is_digit(current())) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

// Integers that fit u64 (i64 when negative) show as integers; everything else, "-0" included, as
// a float.
Result<std::string> JsonReader::describe_number(std::string_view number) {
  const bool negative = number.front() == '-';
  const std::string_view magnitude = negative ? number.substr(1) : number;
  if (magnitude.find_first_of(".eE") == std::string_view::npos) {
    std::uint64_t value = 0;
    const auto res = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
    constexpr std::uint64_t kMinI64Magnitude = std::uint64_t{1} << 63;
    // The negative limit is 2^63 itself: -9223372036854775808 shows as an integer, one less as a
    // float. "-0" is kept out because an integer would lose its sign.
    if (res.ec == std::errc() && (!negative || (value != 0 && value <= kMinI64Magnitude)))
      return format("integer `{}{}`", negative ? "-" : "", value);
  }
  double value = 0;
  const auto res = std::from_chars(number.data(), number.data() + number.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    if (exceeds_double(number)) return error_here("number out of range");
    // Too small for a double is no error: "-1e-400" shows as `-0.0`, while "1e400" is refused
    // above.
    value = negative ? -0.0 : 0.0;
  }
  return format("floating point `{}`", shortest_float(value));
}

}  // namespace kavrel
