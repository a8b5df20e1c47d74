/*
 * Reads path data in one pass and replays it as calls on a PathBuilder. NumberReader cuts out the
 * numbers, while the command loop resolves relative coordinates, repeated arguments and the smooth
 * curve shorthands, so the builder sees absolute points only. The builder's current point is the
 * base for each command, and the loop itself remembers just the last command and the last control
 * points.
 */
#include "ui/svg/svg_path_data.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

#include "support/ascii.h"
#include "support/format.h"

namespace kavrel::svg_detail {

std::string_view trim_space(std::string_view s) { return trim(s, " \t\n\r\f"); }

// Finds the extent of the number by hand, then lets std::from_chars convert exactly that token.
// pos_ moves only on success.
std::optional<double> NumberReader::number() {
  const std::size_t begin = pos_;
  std::size_t i = pos_;
  bool negative = false;
  // The sign is kept out of the token because std::from_chars does not accept a leading '+'.
  if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) negative = s_[i++] == '-';
  const std::size_t digits_begin = i;
  bool any_digit = false;
  while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i]))) ++i, any_digit = true;
  if (i < s_.size() && s_[i] == '.') {
    ++i;
    while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i]))) ++i, any_digit = true;
  }
  if (!any_digit) return std::nullopt;
  if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
    // An 'e' belongs to the number only if digits follow: "2em" reads as 2 and leaves "em" for the
    // caller.
    if (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) {
      while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
      i = j;
    }
  }
  double value = 0;
  const std::string_view token = s_.substr(digits_begin, i - digits_begin);
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (end != token.data() + token.size()) {
    pos_ = begin;
    return std::nullopt;
  }
  // std::from_chars leaves value untouched in this case, so the result is chosen here: "1e-400"
  // becomes 0, and "1e400" gives nothing.
  if (ec == std::errc::result_out_of_range) {
    // Too small is zero; too large cannot be drawn.
    const bool tiny = token.find("e-") != std::string_view::npos || token.find("E-") != std::string_view::npos;
    if (!tiny) return std::nullopt;
    value = 0;
  }
  if (!std::isfinite(value)) return std::nullopt;
  pos_ = i;
  return negative ? -value : value;
}

// Each round of the loop handles one command with one set of arguments. Segments built before an
// error stay in the path, so the caller must check the status first.
Status parse_path_data(std::string_view d, PathBuilder& path) {
  NumberReader r(d);
  std::size_t command_start = 0;
  auto fail = [&] { return Error(format("invalid path data at offset {}", command_start)); };
  r.skip_spaces();
  // Blank data is valid and draws nothing.
  if (r.at_end()) return success();
  char command = 0;
  char previous = 0;
  SvgPoint last_cubic_control, last_quad_control;
  for (;;) {
    r.skip_spaces();
    if (r.at_end()) break;
    // For a repeated argument set without a letter, this is the offset of its first number.
    command_start = r.position();
    const char c = r.peek();
    if (std::isalpha(static_cast<unsigned char>(c))) {
      command = c;
      // Without a letter the previous command repeats, which needs a number here and a command
      // that takes arguments, so nothing but a letter may follow a closepath.
      r.advance();
    } else if (command == 0 || command == 'Z' || command == 'z' || !r.at_number()) {
      return fail();
    } else if (command == 'M') {
      // "M0 0 10 10" moves to (0, 0) and then draws a line to (10, 10).
      command = 'L';  // numbers after a moveto are implicit linetos
    } else if (command == 'm') {
      command = 'l';
    }
    // The first command has to be a moveto, which gives the path its starting point.
    if (previous == 0 && command != 'M' && command != 'm') return fail();

    const bool relative = std::islower(static_cast<unsigned char>(command));
    // Taken once per argument set, so both control points and the end of a relative curve are
    // measured from where that curve starts.
    const SvgPoint here = path.current();
    auto coordinate_pair = [&](SvgPoint& p) -> bool {
      r.skip_separator();
      const auto x = r.number();
      if (!x) return false;
      r.skip_separator();
      const auto y = r.number();
      if (!y) return false;
      p = relative ? SvgPoint{here.x + *x, here.y + *y} : SvgPoint{*x, *y};
      return true;
    };
    auto single = [&](double& v) -> bool {
      r.skip_separator();
      const auto n = r.number();
      if (!n) return false;
      v = *n;
      return true;
    };

    SvgPoint p1, p2, p;
    switch (command) {
      case 'M':
      case 'm':
        // A leading "m" is relative to (0, 0), the same as absolute.
        if (!coordinate_pair(p)) return fail();
        path.move_to(p);
        break;
      case 'L':
      case 'l':
        if (!coordinate_pair(p)) return fail();
        path.line_to(p);
        break;
      case 'H':
      case 'h': {
        double x;
        if (!single(x)) return fail();
        path.line_to({relative ? here.x + x : x, here.y});
        break;
      }
      case 'V':
      case 'v': {
        double y;
        if (!single(y)) return fail();
        path.line_to({here.x, relative ? here.y + y : y});
        break;
      }
      case 'C':
      case 'c':
        if (!coordinate_pair(p1) || !coordinate_pair(p2) || !coordinate_pair(p)) return fail();
        path.cubic_to(p1, p2, p);
        // Stored as an absolute point, ready for a following S to reflect.
        last_cubic_control = p2;
        break;
      case 'S':
      case 's': {
        if (!coordinate_pair(p2) || !coordinate_pair(p)) return fail();
        // strchr also matches the terminating null, hence the extra test of previous.
        const bool follows = std::strchr("CcSs", previous) != nullptr && previous != 0;
        // Mirrors the last control point about the current point: control (10, 0) and current
        // point (20, 10) give (30, 20). After any other kind of command the current point itself
        // serves.
        p1 = follows ? SvgPoint{2 * here.x - last_cubic_control.x, 2 * here.y - last_cubic_control.y} : here;
        path.cubic_to(p1, p2, p);
        last_cubic_control = p2;
        break;
      }
      case 'Q':
      case 'q':
        if (!coordinate_pair(p1) || !coordinate_pair(p)) return fail();
        path.quad_to(p1, p);
        last_quad_control = p1;
        break;
      case 'T':
      case 't': {
        if (!coordinate_pair(p)) return fail();
        const bool follows = std::strchr("QqTt", previous) != nullptr && previous != 0;
        p1 = follows ? SvgPoint{2 * here.x - last_quad_control.x, 2 * here.y - last_quad_control.y} : here;
        path.quad_to(p1, p);
        // The derived control point is stored too, so a run of T commands keeps reflecting from
        // one to the next.
        last_quad_control = p1;
        break;
      }
      case 'A':
      case 'a': {
        double rx, ry, rotation;
        if (!single(rx) || !single(ry) || !single(rotation)) return fail();
        r.skip_separator();
        // Flags are read as single characters, not numbers: in "a5 5 0 0110 10" they are 0 and 1,
        // and the end point is 10 10.
        const auto large = r.flag();
        if (!large) return fail();
        r.skip_separator();
        const auto sweep = r.flag();
        if (!sweep) return fail();
        if (!coordinate_pair(p)) return fail();
        path.arc_to(rx, ry, rotation, *large, *sweep, p);
        break;
      }
      case 'Z':
      case 'z':
        path.close();
        break;
      default:
        return fail();
    }
    // Stops at once when the budget is spent, rather than reading on through data that can no
    // longer be drawn.
    if (path.overflow()) return Error("too many path segments");
    // Holds the command as carried out, so the implicit lineto after a moveto counts as 'L' or
    // 'l'.
    previous = command;
    r.skip_separator();
  }
  return success();
}

}  // namespace kavrel::svg_detail
