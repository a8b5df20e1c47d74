// Parser for the SVG subset our artwork and publishers' simple backgrounds use: <svg>, <g> and the
// basic shapes, solid fills with opacity, transforms. Everything is reduced to cubic Béziers in
// viewBox units so the renderer only fills paths. Work and memory are bounded for hostile input.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/ascii.h"
#include "support/format.h"
#include "support/hex.h"
#include "ui/svg/svg_document.h"

namespace kavrel {
namespace {

// These limits bound one document: 16 MiB of text, 64 open elements, 262144 start tags and 1048576
// cubic segments over all its shapes together.
constexpr std::size_t kMaxInputBytes = 16u << 20;
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxElements = 1u << 18;
constexpr std::size_t kMaxSegments = 1u << 20;
constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------- geometry

SvgTransform multiply(const SvgTransform& m, const SvgTransform& n) {  // m after n
  return {m.a * n.a + m.c * n.b, m.b * n.a + m.d * n.b, m.a * n.c + m.c * n.d,
          m.b * n.c + m.d * n.d, m.a * n.e + m.c * n.f + m.e, m.b * n.e + m.d * n.f + m.f};
}

SvgPoint apply(const SvgTransform& m, SvgPoint p) {
  return {m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f};
}

SvgPoint lerp(SvgPoint p, SvgPoint q, double t) { return {p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t}; }

// Collects subpaths in user units, storing them transformed into viewBox units.
class PathBuilder {
 public:
  // The budget is the caller's counter, held by reference: each builder that shares it takes from
  // the same allowance, and it must outlive the builder.
  PathBuilder(const SvgTransform& ctm, std::size_t& segment_budget)
      : ctm_(ctm), budget_(segment_budget) {}

  void move_to(SvgPoint p) {
    // A move that nothing was drawn from leaves no subpath, so of several moves in a row only the
    // last counts.
    drop_empty_tail();
    subpaths_.push_back(SvgSubpath{});
    subpaths_.back().start = to_view(p);
    // The current point stays in user units although the stored points are transformed, because
    // relative commands and arcs are worked out before the transform.
    current_ = start_ = p;
    open_ = true;
  }

  // Control points at one and two thirds make the cubic a straight line run at even speed: from 0
  // to 3 they lie at 1 and 2.
  void line_to(SvgPoint p) { cubic_to(lerp(current_, p, 1.0 / 3), lerp(current_, p, 2.0 / 3), p); }

  // Raises the quadratic to the identical cubic by going two thirds of the way from each end to
  // the control point. From (0, 0) over (3, 6) to (6, 0), the controls become (2, 4) and (4, 4).
  void quad_to(SvgPoint q, SvgPoint p) {
    cubic_to(lerp(current_, q, 2.0 / 3), lerp(p, q, 2.0 / 3), p);
  }

  void cubic_to(SvgPoint c1, SvgPoint c2, SvgPoint p) {
    if (!open_) {  // drawing on after a close starts a new subpath at the closed one's start
      move_to(current_);
    }
    // The failure is only noted here, and later segments are dropped as well. Whoever drives the
    // builder has to ask overflow() before using the result.
    if (budget_ == 0) {
      overflow_ = true;
      return;
    }
    --budget_;
    subpaths_.back().cubics.push_back({to_view(c1), to_view(c2), to_view(p)});
    current_ = p;
  }

  // An elliptical arc from the current point, as the endpoint form of path data describes it.
  void arc_to(double rx, double ry, double x_rotation_deg, bool large_arc, bool sweep, SvgPoint p) {
    const SvgPoint p0 = current_;
    // An arc back to its own start has no defined centre and draws nothing, so a full ellipse has
    // to be made of two arcs.
    if (p0.x == p.x && p0.y == p.y) return;
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    // A flat ellipse degenerates to its chord, which also keeps the divisions by rx and ry below
    // from dividing by zero.
    if (rx == 0 || ry == 0) {
      line_to(p);
      return;
    }
    const double phi = x_rotation_deg * kPi / 180;
    const double cos_phi = std::cos(phi), sin_phi = std::sin(phi);
    // Half the chord, turned into the ellipse's own axes. In this frame the chord's midpoint is
    // the origin, so the two ends are (x1p, y1p) and its negative.
    const double dx2 = (p0.x - p.x) / 2, dy2 = (p0.y - p.y) / 2;
    const double x1p = cos_phi * dx2 + sin_phi * dy2;
    const double y1p = -sin_phi * dx2 + cos_phi * dy2;
    // Above 1 the ellipse cannot span the chord. From (0, 0) to (4, 0) with radii of 1, x1p is -2
    // and lambda is 4, so both radii double to 2 and just reach.
    const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
    if (lambda > 1) {  // radii too small to reach: scale them up just enough
      const double s = std::sqrt(lambda);
      rx *= s;
      ry *= s;
    }
    const double rx2 = rx * rx, ry2 = ry * ry;
    const double num = rx2 * ry2 - rx2 * y1p * y1p - ry2 * x1p * x1p;
    const double den = rx2 * y1p * y1p + ry2 * x1p * x1p;
    // After the radii were scaled up, num should be zero but may round to slightly less, and the
    // square root of that would not be a number.
    double coef = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0.0;
    // Two ellipses of this size pass through both ends. The sign picks the centre that agrees with
    // the two flags.
    if (large_arc == sweep) coef = -coef;
    const double cxp = coef * rx * y1p / ry;
    const double cyp = -coef * ry * x1p / rx;
    // Turns the centre back out of the ellipse's axes and adds the chord's midpoint.
    const double cx = cos_phi * cxp - sin_phi * cyp + (p0.x + p.x) / 2;
    const double cy = sin_phi * cxp + cos_phi * cyp + (p0.y + p.y) / 2;
    // The signed angle from u to v, between minus and plus half a turn.
    auto angle = [](double ux, double uy, double vx, double vy) {
      return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    // The start and end as seen from the centre, scaled so that the ellipse becomes a unit circle.
    const double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
    const double vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
    const double theta1 = angle(1, 0, ux, uy);
    double delta = angle(ux, uy, vx, vy);
    // The angle is brought to the side the sweep flag asks for: -90 degrees with sweep set becomes
    // 270, the long way round.
    if (!sweep && delta > 0) delta -= 2 * kPi;
    if (sweep && delta < 0) delta += 2 * kPi;
    // Must come before the piece count, since converting a value that is not finite to int is
    // undefined. finish() reports the error.
    if (!std::isfinite(delta) || !std::isfinite(theta1)) {
      non_finite_ = true;
      return;
    }
    // At most a quarter turn per cubic keeps the error far below a pixel.
    const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(delta) / (kPi / 2) - 1e-9)));
    const double step = delta / pieces;
    // The length of the control arms as a share of the derivative, about 0.5523 for a quarter
    // turn. It turns negative with step, so arcs in the other direction need no case of their own.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    auto point = [&](double t) {
      return SvgPoint{cx + rx * std::cos(t) * cos_phi - ry * std::sin(t) * sin_phi,
                      cy + rx * std::cos(t) * sin_phi + ry * std::sin(t) * cos_phi};
    };
    // The derivative of point() by the angle, which gives the direction of the control arms.
    auto tangent = [&](double t) {
      return SvgPoint{-rx * std::sin(t) * cos_phi - ry * std::cos(t) * sin_phi,
                      -rx * std::sin(t) * sin_phi + ry * std::cos(t) * cos_phi};
    };
    double t1 = theta1;
    SvgPoint from = p0;
    for (int i = 0; i < pieces; ++i) {
      const double t2 = t1 + step;
      // The last piece ends on the requested point itself, so rounding in the trigonometry cannot
      // open a gap before the next command.
      const SvgPoint to = i + 1 == pieces ? p : point(t2);
      const SvgPoint d1 = tangent(t1), d2 = tangent(t2);
      cubic_to({from.x + k * d1.x, from.y + k * d1.y}, {to.x - k * d2.x, to.y - k * d2.y}, to);
      from = to;
      t1 = t2;
    }
  }

  void close() {
    // Closing twice, or before anything was started, does nothing.
    if (!open_) return;
    subpaths_.back().closed = true;
    // Drawing may go on from here, and cubic_to() then opens a new subpath at this point because
    // open_ is false.
    current_ = start_;
    open_ = false;
  }

  SvgPoint current() const { return current_; }
  bool overflow() const { return overflow_; }

  // The subpaths, or an error when a coordinate left the range of finite numbers.
  Result<std::vector<SvgSubpath>> finish() {
    // The last subpath may be a move with nothing after it; the earlier ones were checked by
    // move_to().
    drop_empty_tail();
    if (non_finite_) return Error("coordinates out of range");
    // The points were transformed before they were stored, so this also catches finite input that
    // a large transform pushed out of range.
    for (const SvgSubpath& s : subpaths_) {
      if (!finite(s.start)) return Error("coordinates out of range");
      for (const auto& c : s.cubics) {
        if (!finite(c[0]) || !finite(c[1]) || !finite(c[2])) return Error("coordinates out of range");
      }
    }
    // Hands the subpaths over and leaves the builder without them, so this is the last call on it.
    return std::move(subpaths_);
  }

 private:
  static bool finite(SvgPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }
  SvgPoint to_view(SvgPoint p) const { return apply(ctm_, p); }
  void drop_empty_tail() {
    if (!subpaths_.empty() && subpaths_.back().cubics.empty()) subpaths_.pop_back();
  }

  SvgTransform ctm_;
  // Counts down the cubics still allowed, across all builders that were given the same counter.
  std::size_t& budget_;
  std::vector<SvgSubpath> subpaths_;
  // Both in user units, and (0, 0) before the first move.
  SvgPoint current_, start_;
  // While true, the last entry of subpaths_ is the one being drawn.
  bool open_ = false;
  bool overflow_ = false;
  bool non_finite_ = false;
};

// ---------------------------------------------------------------- numbers and lists

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// SVG's white space (XML's, and the form feed CSS adds).
std::string_view trim_space(std::string_view s) { return trim(s, " \t\n\r\f"); }

// Reads numbers in the SVG grammar: "1.5.5" is 1.5 then .5, "1-2" is 1 then -2, "1e-3" one number.
class NumberReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit NumberReader(std::string_view text) : s_(text) {}

  void skip_spaces() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }
  // Spaces with at most one comma among them.
  void skip_separator() {
    skip_spaces();
    // A second comma is left standing, so in "1,,2" the next number() fails on it.
    if (pos_ < s_.size() && s_[pos_] == ',') {
      ++pos_;
      skip_spaces();
    }
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // Gives a NUL at the end, which lets callers compare characters without checking the length
  // first.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  std::size_t position() const { return pos_; }
  void advance() { ++pos_; }

  // Tells only whether a number may start here; "-" alone passes this test and then fails in
  // number().
  bool at_number() const {
    const char c = peek();
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
  }

  // The position moves only on success, so after a failure the reader still stands where the
  // number should have been.
  std::optional<double> number() {
    const std::size_t begin = pos_;
    std::size_t i = pos_;
    bool negative = false;
    // The sign is taken by hand because from_chars does not accept a leading plus; a minus is
    // applied at the end.
    if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) negative = s_[i++] == '-';
    const std::size_t digits_begin = i;
    bool any_digit = false;
    while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i]))) ++i, any_digit = true;
    if (i < s_.size() && s_[i] == '.') {
      ++i;
      while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i]))) ++i, any_digit = true;
    }
    // Digits on either side of the point are enough: "5." and ".5" are numbers, "." is not.
    if (!any_digit) return std::nullopt;
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      // The exponent belongs to the number only if a digit follows, so "2em" reads as 2 and leaves
      // "em" unread.
      if (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) {
        while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
        i = j;
      }
    }
    double value = 0;
    const std::string_view token = s_.substr(digits_begin, i - digits_begin);
    // from_chars ignores the locale, so the decimal point stays a point on systems that write a
    // comma.
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (end != token.data() + token.size()) {
      pos_ = begin;
      return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
      // Too small is zero; too large cannot be drawn.
      const bool tiny = token.find("e-") != std::string_view::npos || token.find("E-") != std::string_view::npos;
      // 1e-400 goes on as zero, while 1e400 is refused.
      if (!tiny) return std::nullopt;
      value = 0;
    }
    if (!std::isfinite(value)) return std::nullopt;
    pos_ = i;
    return negative ? -value : value;
  }

  // An arc flag: a single '0' or '1', which may run straight into what follows.
  std::optional<bool> flag() {
    const char c = peek();
    // Takes one character only, so "0150" in arc data yields the flags 0 and 1 and then the number
    // 50.
    if (c != '0' && c != '1') return std::nullopt;
    ++pos_;
    return c == '1';
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- path data

Status parse_path_data(std::string_view d, PathBuilder& path) {
  // Runs one command per turn of the loop and feeds it to the builder. A command letter stays in
  // force until the next one, so further numbers repeat it. A fault stops the parse at once, and
  // the error gives the offset where that command or repetition began.
  NumberReader r(d);
  std::size_t command_start = 0;
  auto fail = [&] { return Error(format("invalid path data at offset {}", command_start)); };
  r.skip_spaces();
  // Empty path data is valid and draws nothing.
  if (r.at_end()) return success();
  char command = 0;
  // The command carried out last, or 0 before the first; it decides whether S and T may mirror a
  // control point.
  char previous = 0;
  SvgPoint last_cubic_control, last_quad_control;
  for (;;) {
    r.skip_spaces();
    if (r.at_end()) break;
    command_start = r.position();
    const char c = r.peek();
    if (std::isalpha(static_cast<unsigned char>(c))) {
      command = c;
      r.advance();
    } else if (command == 0 || command == 'Z' || command == 'z' || !r.at_number()) {
      // Numbers need a command to belong to, and closing takes none, so "Z 5 5" ends here.
      return fail();
    } else if (command == 'M') {
      // "M1 2 3 4" thus moves to (1, 2) and draws a line to (3, 4).
      command = 'L';  // numbers after a moveto are implicit linetos
    } else if (command == 'm') {
      command = 'l';
    }
    // The first command must be a move, because nothing else has a point to start from.
    if (previous == 0 && command != 'M' && command != 'm') return fail();

    const bool relative = std::islower(static_cast<unsigned char>(command));
    // Taken once per command, so all pairs of a relative curve count from the curve's start and
    // not from one another.
    const SvgPoint here = path.current();
    auto coordinate_pair = [&](SvgPoint& p) -> bool {
      r.skip_separator();
      const auto x = r.number();
      if (!x) return false;
      r.skip_separator();
      const auto y = r.number();
      if (!y) return false;
      // The output is written only when both numbers were read.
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
        // Kept in absolute user units, as S needs it for mirroring.
        last_cubic_control = p2;
        break;
      case 'S':
      case 's': {
        if (!coordinate_pair(p2) || !coordinate_pair(p)) return fail();
        // strchr also finds the terminating NUL, so a previous of 0 has to be ruled out
        // separately.
        const bool follows = std::strchr("CcSs", previous) != nullptr && previous != 0;
        // Mirrors the last control point through the current point: at (10, 0) with the last
        // control at (8, 4), the new one is (12, -4). After any other command the current point
        // itself serves.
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
        // Works as for S: "M0 0 Q5 5 10 0 T20 0" puts the control of the second curve at (15, -5).
        p1 = follows ? SvgPoint{2 * here.x - last_quad_control.x, 2 * here.y - last_quad_control.y} : here;
        path.quad_to(p1, p);
        // The derived control is stored too, so each T in a row mirrors the one before it.
        last_quad_control = p1;
        break;
      }
      case 'A':
      case 'a': {
        double rx, ry, rotation;
        // Negative radii are let through, since arc_to() takes their absolute value.
        if (!single(rx) || !single(ry) || !single(rotation)) return fail();
        r.skip_separator();
        // The flags are read as single digits and not as numbers, because they may be written
        // without a gap between them.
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
    // Asked after each command, so a long path stops soon after the budget has run out.
    if (path.overflow()) return Error("too many path segments");
    // Records the command as carried out, so a line implied by a move counts as a line.
    previous = command;
    r.skip_separator();
  }
  return success();
}

// ---------------------------------------------------------------- attribute values

struct Attribute {
  // Both are views into the document text exactly as written; entity references in a value are not
  // decoded.
  std::string_view name, value;
};

Result<double> parse_single_number(std::string_view text, std::string_view what) {
  NumberReader r(trim_space(text));
  const auto n = r.number();
  // Anything left after the number is an error, so "5em" does not pass as 5.
  if (!n || !r.at_end()) return Error(format("invalid {} \"{}\"", what, std::string(trim_space(text))));
  return *n;
}

// A length in user units: a number, optionally with "px".
Result<double> parse_length(std::string_view text, std::string_view what) {
  std::string_view t = trim_space(text);
  // "12px" becomes 12. A bare "px" is kept whole and then fails as a number, as other units do.
  if (t.size() > 2 && t.substr(t.size() - 2) == "px") t.remove_suffix(2);
  return parse_single_number(t, what);
}

// An opacity: a number or a percentage, clamped to 0..1.
Result<double> parse_opacity(std::string_view text) {
  std::string_view t = trim_space(text);
  double scale = 1;
  if (!t.empty() && t.back() == '%') {
    t.remove_suffix(1);
    scale = 0.01;
  }
  auto n = parse_single_number(t, "opacity");
  if (!n) return n;
  // "50%" gives 0.5 and "1.7" is cut to 1.
  return std::clamp(*n * scale, 0.0, 1.0);
}

struct NamedColour {
  std::string_view name;
  std::uint32_t rgb;
};

constexpr NamedColour kNamedColours[] = {
    {"black", 0x000000}, {"silver", 0xC0C0C0}, {"gray", 0x808080}, {"grey", 0x808080},
    {"white", 0xFFFFFF}, {"maroon", 0x800000}, {"red", 0xFF0000}, {"purple", 0x800080},
    {"fuchsia", 0xFF00FF}, {"green", 0x008000}, {"lime", 0x00FF00}, {"olive", 0x808000},
    {"yellow", 0xFFFF00}, {"navy", 0x000080}, {"blue", 0x0000FF}, {"teal", 0x008080},
    {"aqua", 0x00FFFF}, {"orange", 0xFFA500},
};

// A paint: nullopt for "none", else ARGB.
using Paint = std::optional<std::uint32_t>;

// Tries the keywords first, then a url reference, hex digits, the rgb forms and at last the colour
// names. Text that fits none of them is an error that quotes the value.
Result<Paint> parse_paint(std::string_view text) {
  std::string_view t = trim_space(text);
  auto bad = [&] { return Error(format("invalid colour \"{}\"", std::string(t))); };
  if (equal_ignoring_ascii_case(t, "none") || equal_ignoring_ascii_case(t, "transparent")) return Paint{};
  // The color property is not tracked, so this keyword stands for opaque black.
  if (equal_ignoring_ascii_case(t, "currentColor")) return Paint{0xFF000000u};
  if (t.substr(0, 4) == "url(") {
    // Gradients and patterns are not drawn: use the fallback colour if one follows, else nothing.
    const auto close = t.find(')');
    if (close == std::string_view::npos) return bad();
    // "url(#g) red" paints red.
    const std::string_view fallback = trim_space(t.substr(close + 1));
    if (fallback.empty()) return Paint{};
    return parse_paint(fallback);
  }
  if (!t.empty() && t.front() == '#') {
    const std::string_view hex = t.substr(1);
    std::uint32_t rgb = 0;
    // Three or six digits only; the lengths that carry an alpha are refused.
    if (hex.size() != 3 && hex.size() != 6) return bad();
    for (char c : hex) {
      if (hex_digit_value(static_cast<unsigned char>(c)) < 0) return bad();
    }
    if (hex.size() == 3) {
      // Multiplying by 17 doubles a hex digit, so 8 becomes 0x88 and "#f80" means the same as
      // "#ff8800".
      for (char c : hex) rgb = (rgb << 8) | static_cast<std::uint32_t>(hex_digit_value(static_cast<unsigned char>(c)) * 17);
    } else {
      for (char c : hex) rgb = (rgb << 4) | static_cast<std::uint32_t>(hex_digit_value(static_cast<unsigned char>(c)));
    }
    return Paint{0xFF000000u | rgb};
  }
  const bool rgba = t.substr(0, 5) == "rgba(";
  if (t.substr(0, 4) == "rgb(" || rgba) {
    // The prefix has matched, so t is not empty. Requiring the bracket here also keeps the length
    // in the next substr from going below zero.
    if (t.back() != ')') return bad();
    // Keeps what stands between the brackets: "rgb(1,2,3)" has 10 characters, of which 5 are taken
    // from the fourth on.
    NumberReader r(t.substr(rgba ? 5 : 4, t.size() - (rgba ? 6 : 5)));
    std::uint32_t argb = 0;
    double alpha = 1;
    for (int i = 0; i < (rgba ? 4 : 3); ++i) {
      r.skip_separator();
      const auto n = r.number();
      if (!n) return bad();
      double v = *n;
      if (r.peek() == '%') {
        r.advance();
        // A colour percentage refers to 255 and an alpha percentage to 1, so "50%" gives 127.5 in
        // the one case and 0.5 in the other.
        v = i < 3 ? v * 255 / 100 : v / 100;
      }
      if (i < 3) {
        // Clamping comes before rounding, so a channel cannot spill into its neighbour in the
        // packed value.
        argb = (argb << 8) | static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      } else {
        alpha = std::clamp(v, 0.0, 1.0);
      }
    }
    r.skip_spaces();
    if (!r.at_end()) return bad();
    // Three channels of 8 bits leave the top byte free for the alpha; 0.5 rounds to 128 there.
    return Paint{(static_cast<std::uint32_t>(std::lround(alpha * 255)) << 24) | argb};
  }
  for (const NamedColour& named : kNamedColours) {
    if (equal_ignoring_ascii_case(t, named.name)) return Paint{0xFF000000u | named.rgb};
  }
  return bad();
}

Result<SvgTransform> parse_transform(std::string_view text) {
  SvgTransform total;
  NumberReader r(text);
  auto bad = [&] { return Error(format("invalid transform \"{}\"", std::string(trim_space(text)))); };
  for (;;) {
    r.skip_separator();
    if (r.at_end()) break;
    const std::size_t name_begin = r.position();
    while (std::isalpha(static_cast<unsigned char>(r.peek()))) r.advance();
    // The reader was built on this same text, so its positions can be used to cut the name out.
    const std::string_view name = text.substr(name_begin, r.position() - name_begin);
    r.skip_spaces();
    if (r.peek() != '(') return bad();
    r.advance();
    double v[6];
    int count = 0;
    for (;;) {
      r.skip_separator();
      if (r.peek() == ')') {
        r.advance();
        break;
      }
      // Tested before the store below, because v has room for six values.
      if (count == 6) return bad();
      const auto n = r.number();
      if (!n) return bad();
      v[count++] = *n;
    }
    SvgTransform m;
    // Name and count are matched together, so a known function with the wrong number of arguments
    // also ends in the error.
    if (name == "matrix" && count == 6) {
      m = {v[0], v[1], v[2], v[3], v[4], v[5]};
    } else if (name == "translate" && (count == 1 || count == 2)) {
      m.e = v[0];
      // "translate(5)" moves along x only.
      m.f = count == 2 ? v[1] : 0;
    } else if (name == "scale" && (count == 1 || count == 2)) {
      m.a = v[0];
      // "scale(2)" scales both axes.
      m.d = count == 2 ? v[1] : v[0];
    } else if (name == "rotate" && (count == 1 || count == 3)) {
      const double angle = v[0] * kPi / 180;
      const SvgTransform rotation{std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 0, 0};
      if (count == 3) {
        // Moves the centre to the origin, rotates, and moves it back. With "rotate(90 10 10)", the
        // point (20, 10) becomes (10, 0), then (0, 10), then (10, 20).
        m = multiply(multiply(SvgTransform{1, 0, 0, 1, v[1], v[2]}, rotation), SvgTransform{1, 0, 0, 1, -v[1], -v[2]});
      } else {
        m = rotation;
      }
    } else if (name == "skewX" && count == 1) {
      // Shifts x by the tangent of the angle for each unit of y.
      m.c = std::tan(v[0] * kPi / 180);
    } else if (name == "skewY" && count == 1) {
      m.b = std::tan(v[0] * kPi / 180);
    } else {
      return bad();
    }
    // The function written last is the first to act on a point: "translate(10) scale(2)" takes x =
    // 1 to 12.
    total = multiply(total, m);
  }
  return total;
}

Result<std::vector<double>> parse_number_list(std::string_view text, std::string_view what) {
  std::vector<double> out;
  NumberReader r(text);
  for (;;) {
    r.skip_separator();
    // Empty text gives an empty list and no error; checking the number of values is left to the
    // caller.
    if (r.at_end()) break;
    const auto n = r.number();
    if (!n) return Error(format("invalid {}", what));
    out.push_back(*n);
  }
  return out;
}

// ---------------------------------------------------------------- styles and shapes

// What an element inherits from its ancestors.
struct Style {
  // Leads from the element's user units straight to viewBox units, with all ancestors' transforms
  // included.
  SvgTransform ctm;
  Paint fill = 0xFF000000u;
  double fill_opacity = 1;
  double opacity = 1;  // product of the ancestors' and the element's own opacity
  bool even_odd = false;
  // Handed down to all descendants, which keeps the whole subtree from being drawn.
  bool skip = false;   // inside an element we do not draw
};

// The element's attributes with those of its style="" declarations taking precedence.
class Properties {
 public:
  // Holds a reference to the list, so it is usable only until the reader clears that list for the
  // next tag.
  explicit Properties(const std::vector<Attribute>& attributes) : attributes_(attributes) {
    for (const Attribute& a : attributes) {
      if (a.name == "style") style_ = a.value;
    }
  }

  std::optional<std::string_view> get(std::string_view name) const {
    // A declaration in style="" wins over the attribute of the same name, wherever the two stand
    // in the tag.
    if (auto v = from_style(name)) return v;
    for (const Attribute& a : attributes_) {
      if (a.name == name) return a.value;
    }
    return std::nullopt;
  }

  // Only the plain attribute: geometry and transforms cannot come from style="".
  std::optional<std::string_view> attribute(std::string_view name) const {
    for (const Attribute& a : attributes_) {
      if (a.name == name) return a.value;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string_view> from_style(std::string_view name) const {
    std::optional<std::string_view> found;
    std::string_view rest = style_;
    while (!rest.empty()) {
      const auto semicolon = rest.find(';');
      const std::string_view declaration = rest.substr(0, semicolon);
      // Without this test the last declaration would loop forever: npos + 1 wraps to 0, and
      // substr(0) gives the same text again.
      rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
      const auto colon = declaration.find(':');
      // A piece without a colon, such as the blank after a final semicolon, is passed over.
      if (colon == std::string_view::npos) continue;
      // The search goes on after a match, so the last declaration wins: "fill:red;fill:blue" is
      // blue.
      if (trim_space(declaration.substr(0, colon)) == name) found = trim_space(declaration.substr(colon + 1));
    }
    return found;
  }

  const std::vector<Attribute>& attributes_;
  std::string_view style_;
};

Result<Style> derive_style(const Style& parent, const Properties& props) {
  // Starts from the parent's values, so a property that is not given, or a fill set to "inherit",
  // needs no further work.
  Style s = parent;
  if (auto t = props.attribute("transform")) {
    KAVREL_TRY_ASSIGN(auto m, parse_transform(*t));
    // The element's own transform acts first and the parent's after it.
    s.ctm = multiply(parent.ctm, m);
  }
  if (auto v = props.get("fill"); v && trim_space(*v) != "inherit") {
    KAVREL_TRY_ASSIGN(auto paint, parse_paint(*v));
    s.fill = paint;
  }
  if (auto v = props.get("fill-opacity"); v && trim_space(*v) != "inherit") {
    KAVREL_TRY_ASSIGN(auto o, parse_opacity(*v));
    s.fill_opacity = o;
  }
  if (auto v = props.get("opacity")) {
    KAVREL_TRY_ASSIGN(auto o, parse_opacity(*v));
    // Opacity multiplies down the tree, while fill-opacity above is simply replaced: a shape of
    // 0.5 in a group of 0.5 ends at 0.25.
    s.opacity = parent.opacity * o;
  }
  if (auto v = props.get("fill-rule")) {
    const std::string_view rule = trim_space(*v);
    if (rule == "evenodd") {
      s.even_odd = true;
    } else if (rule == "nonzero") {
      s.even_odd = false;
    } else if (rule != "inherit") {
      return Error(format("invalid fill-rule \"{}\"", std::string(rule)));
    }
  }
  return s;
}

// A length attribute with its default; negative values are rejected where the format forbids them.
Result<double> length_attribute(const Properties& props, std::string_view name, double fallback,
                                bool non_negative) {
  const auto v = props.attribute(name);
  // Only a missing attribute gets the default; one that is present but empty is an error.
  if (!v) return fallback;
  auto n = parse_length(*v, name);
  if (!n) return n;
  if (non_negative && *n < 0) return Error(format("negative {} \"{}\"", name, std::string(trim_space(*v))));
  return *n;
}

Status build_rect(const Properties& props, PathBuilder& path) {
  double v[4];
  const char* names[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    // Width and height may not be negative, whereas x and y may.
    KAVREL_TRY_ASSIGN(auto n, length_attribute(props, names[i], 0, i >= 2));
    v[i] = n;
  }
  const double x = v[0], y = v[1], w = v[2], h = v[3];
  const bool has_rx = props.attribute("rx").has_value(), has_ry = props.attribute("ry").has_value();
  KAVREL_TRY_ASSIGN(auto rx, length_attribute(props, "rx", 0, true));
  KAVREL_TRY_ASSIGN(auto ry, length_attribute(props, "ry", 0, true));
  // With only rx="5" given, both radii are 5; with neither given, both are 0.
  double rxv = has_rx ? rx : ry, ryv = has_ry ? ry : rx;  // one radius given serves for both
  // A rectangle without area draws nothing. The radii have been read by then, so a malformed one
  // is still reported.
  if (w == 0 || h == 0) return success();
  // Opposite corners may meet but not overlap: rx = 30 on a width of 40 becomes 20.
  rxv = std::min(rxv, w / 2);
  ryv = std::min(ryv, h / 2);
  if (rxv == 0 || ryv == 0) {
    path.move_to({x, y});
    path.line_to({x + w, y});
    path.line_to({x + w, y + h});
    path.line_to({x, y + h});
    path.close();
    return success();
  }
  // Goes clockwise from the end of the top left corner, side and corner in turn. Sweep is true
  // throughout because y points down.
  path.move_to({x + rxv, y});
  path.line_to({x + w - rxv, y});
  path.arc_to(rxv, ryv, 0, false, true, {x + w, y + ryv});
  path.line_to({x + w, y + h - ryv});
  path.arc_to(rxv, ryv, 0, false, true, {x + w - rxv, y + h});
  path.line_to({x + rxv, y + h});
  path.arc_to(rxv, ryv, 0, false, true, {x, y + h - ryv});
  path.line_to({x, y + ryv});
  path.arc_to(rxv, ryv, 0, false, true, {x + rxv, y});
  path.close();
  return success();
}

Status build_ellipse(const Properties& props, PathBuilder& path, bool circle) {
  KAVREL_TRY_ASSIGN(auto cx, length_attribute(props, "cx", 0, false));
  KAVREL_TRY_ASSIGN(auto cy, length_attribute(props, "cy", 0, false));
  KAVREL_TRY_ASSIGN(auto rx, length_attribute(props, circle ? "r" : "rx", 0, true));
  double ry = rx;
  if (!circle) {
    // Replaces the copy of rx made above, which stands only for a circle.
    KAVREL_TRY_ASSIGN(ry, length_attribute(props, "ry", 0, true));
  }
  if (rx == 0 || ry == 0) return success();
  path.move_to({cx + rx, cy});
  // Two half turns, as arc_to() ignores an arc that ends where it began. Each becomes two cubics,
  // so an ellipse takes four from the budget.
  path.arc_to(rx, ry, 0, false, true, {cx - rx, cy});
  path.arc_to(rx, ry, 0, false, true, {cx + rx, cy});
  path.close();
  return success();
}

Status build_polygon(const Properties& props, PathBuilder& path, bool closed) {
  const auto points = props.attribute("points");
  if (!points) return success();
  KAVREL_TRY_ASSIGN(auto list, parse_number_list(*points, "points"));
  const std::vector<double>& v = list;
  // Tested before any drawing, so a list with a stray coordinate adds nothing to the path.
  if (v.size() % 2 != 0) return Error("odd number of coordinates in points");
  // A single point makes a move without a line, which finish() removes.
  for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
    if (i == 0) {
      path.move_to({v[0], v[1]});
    } else {
      path.line_to({v[i], v[i + 1]});
    }
    // Stops a long list early instead of reading on with nothing left to spend.
    if (path.overflow()) return Error("too many path segments");
  }
  if (closed) path.close();
  return success();
}

// ---------------------------------------------------------------- the document

class SvgReader {
 public:
  // Keeps a view, so the text must last until read() returns. The finished document holds numbers
  // only and does not refer back to it.
  explicit SvgReader(std::string_view text) : s_(text) {}

  Result<SvgDocument> read() {
    if (s_.size() > kMaxInputBytes) return Error("SVG document too large");
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    for (;;) {
      // Text between tags is skipped unseen, since only the next "<" is looked for.
      const auto lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) break;
      pos_ = lt;
      // Each branch of markup() moves pos_ beyond this "<" or fails; otherwise the loop would find
      // the same one again.
      KAVREL_TRY(markup());
    }
    if (!root_seen_) return Error("no <svg> element");
    // Elements still on the stack were opened but not closed.
    if (!stack_.empty()) return Error("unexpected end of document");
    // Moves the document out, so a reader serves for a single read().
    return std::move(doc_);
  }

 private:
  struct Open {
    // The name as written, prefix included, for comparing with the end tag.
    std::string_view name;
    // What the element's children inherit.
    Style style;
  };

  Error fail(std::string what) const { return Error(format("{} at offset {}", what, pos_)); }

  Status skip_past(std::string_view terminator, const char* what) {
    const auto end = s_.find(terminator, pos_);
    if (end == std::string_view::npos) return fail(what);
    pos_ = end + terminator.size();
    return success();
  }

  static bool is_name_char(char c) {
    // Bytes from 0x80 up are accepted as they are, so names in UTF-8 pass without being decoded.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  std::string_view read_name() {
    const std::size_t begin = pos_;
    while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
    return s_.substr(begin, pos_ - begin);
  }

  void skip_spaces() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  static std::string_view local_name(std::string_view name) {
    const auto colon = name.rfind(':');
    // "svg:rect" is treated as "rect", whatever the prefix is bound to.
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  }

  Status markup() {
    const std::string_view rest = s_.substr(pos_);
    // Comments and CDATA must be recognised before the plain "<!" test, which would match them as
    // well.
    if (rest.substr(0, 4) == "<!--") return skip_past("-->", "unterminated comment");
    if (rest.substr(0, 9) == "<![CDATA[") return skip_past("]]>", "unterminated CDATA section");
    if (rest.substr(0, 2) == "<?") return skip_past("?>", "unterminated processing instruction");
    if (rest.substr(0, 2) == "<!") return skip_declaration();
    if (rest.substr(0, 2) == "</") return end_tag();
    return start_tag();
  }

  // <!DOCTYPE ...>, possibly with an internal subset in brackets (its entities are never expanded).
  Status skip_declaration() {
    int brackets = 0;
    for (std::size_t i = pos_ + 2; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      // A ">" inside the brackets ends an inner declaration only. In "<!DOCTYPE svg [<!ENTITY a
      // 'b'>]>" the first one is passed over and the last one ends the declaration.
      if (c == '>' && brackets <= 0) {
        pos_ = i + 1;
        return success();
      }
    }
    return fail("unterminated declaration");
  }

  Status end_tag() {
    pos_ += 2;
    const std::string_view name = read_name();
    skip_spaces();
    if (pos_ >= s_.size() || s_[pos_] != '>') return fail("malformed end tag");
    ++pos_;
    // Only the innermost open element may be closed, so crossed tags such as "<g><a></g>" are
    // refused.
    if (stack_.empty() || stack_.back().name != name) {
      return fail(format("unexpected end tag </{}>", std::string(name)));
    }
    stack_.pop_back();
    return success();
  }

  Status start_tag() {
    ++pos_;
    const std::string_view name = read_name();
    if (name.empty()) return fail("malformed tag");
    // The list is reused from tag to tag; views into the text make refilling it cheap.
    attributes_.clear();
    bool self_closing = false;
    for (;;) {
      // Remembered to tell whether any white space was skipped, which is required before an
      // attribute.
      const std::size_t before = pos_;
      skip_spaces();
      if (pos_ >= s_.size()) return fail("unterminated tag");
      const char c = s_[pos_];
      if (c == '>') {
        ++pos_;
        break;
      }
      if (c == '/') {
        if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '>') return fail("malformed tag");
        pos_ += 2;
        self_closing = true;
        break;
      }
      // Reached for input like x="1"y="2"; the two ways to end a tag were handled above and need
      // no space.
      if (pos_ == before) return fail("missing space between attributes");
      const std::string_view attr = read_name();
      if (attr.empty()) return fail("malformed attribute");
      skip_spaces();
      if (pos_ >= s_.size() || s_[pos_] != '=') return fail("attribute without value");
      ++pos_;
      skip_spaces();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail("unquoted attribute value");
      const char quote = s_[pos_++];
      // Looks for the same quote that opened the value, so the other kind, and a ">" too, may
      // stand inside it.
      const auto end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return fail("unterminated attribute value");
      attributes_.push_back({attr, s_.substr(pos_, end - pos_)});
      pos_ = end + 1;
    }
    // Counts each start tag, drawn or not, so skipped content uses up the limit as well.
    if (++elements_ > kMaxElements) return Error("too many elements");
    if (stack_.size() >= kMaxDepth) return fail("elements nested too deeply");
    // Must precede element(), which reads the top of the stack for any tag after the root and
    // would find it empty.
    if (root_closed()) return fail("content after the root element");

    KAVREL_TRY_ASSIGN(auto style, element(local_name(name)));
    // A self-closing element has no children and no end tag, so it is not pushed.
    if (!self_closing) stack_.push_back({name, style});
    // Only a self-closing root can leave the stack empty at this point.
    if (stack_.empty()) root_done_ = true;
    return success();
  }

  bool root_closed() const { return root_done_ || (root_seen_ && stack_.empty()); }

  // Handles one start tag; returns the style its children inherit.
  Result<Style> element(std::string_view name) {
    const Properties props(attributes_);
    // The first element sets the coordinate system, and its own fill, opacity and transform become
    // the base for the rest.
    if (!root_seen_) {
      if (name != "svg") return fail("the root element is not <svg>");
      root_seen_ = true;
      KAVREL_TRY(view_box(props));
      return derive_style(Style{}, props);
    }
    const Style& parent = stack_.back().style;
    // Returns before any attribute is parsed, so a malformed value inside skipped content does not
    // fail the document.
    if (parent.skip) return parent;
    static constexpr std::string_view kShapes[] = {"path", "rect", "circle", "ellipse", "polygon", "polyline"};
    const bool shape = std::find(std::begin(kShapes), std::end(kShapes), name) != std::end(kShapes);
    const bool group = name == "g" || name == "a";  // a link draws its content like a group
    if (!group && !shape) {
      // It still goes on the stack like any other element, so its end tag is matched and its
      // children see the flag.
      Style skipped = parent;  // <defs>, <title>, <linearGradient>, nested <svg>, text...: not drawn
      skipped.skip = true;
      return skipped;
    }
    auto style = derive_style(parent, props);
    // Passes on an error, or the finished style of a group, which has nothing to draw itself.
    if (!style || !shape) return style;
    // Shapes are added as their start tags are met, so document order becomes painting order.
    KAVREL_TRY(add_shape(name, props, *style));
    return style;
  }

  Status view_box(const Properties& props) {
    if (auto vb = props.attribute("viewBox")) {
      auto list = parse_number_list(*vb, "viewBox");
      // An empty extent is refused with the malformed lists, so a parsed document has a positive
      // width and height.
      if (!list || list->size() != 4 || (*list)[2] <= 0 || (*list)[3] <= 0) {
        return Error(format("invalid viewBox \"{}\"", std::string(trim_space(*vb))));
      }
      doc_.view_x = (*list)[0];
      doc_.view_y = (*list)[1];
      doc_.view_width = (*list)[2];
      doc_.view_height = (*list)[3];
      return success();
    }
    // Consulted only without a viewBox. The origin then stays at (0, 0), and a size such as "100%"
    // fails in parse_length().
    const auto w = props.attribute("width"), h = props.attribute("height");
    if (!w || !h) return Error("the <svg> element has neither a viewBox nor a width and height");
    KAVREL_TRY_ASSIGN(auto wv, parse_length(*w, "width"));
    KAVREL_TRY_ASSIGN(auto hv, parse_length(*h, "height"));
    if (wv <= 0 || hv <= 0) return Error("the <svg> element has an empty size");
    doc_.view_width = wv;
    doc_.view_height = hv;
    return success();
  }

  Status add_shape(std::string_view name, const Properties& props, const Style& style) {
    PathBuilder path(style.ctm, segment_budget_);
    Status built;
    if (name == "path") {
      if (auto d = props.attribute("d")) built = parse_path_data(*d, path);
    } else if (name == "rect") {
      built = build_rect(props, path);
    } else if (name == "circle" || name == "ellipse") {
      built = build_ellipse(props, path, name == "circle");
    } else {
      built = build_polygon(props, path, name == "polygon");
    }
    if (!built) return Error(format("<{}>: {}", std::string(name), built.error().text()));
    // The rectangle and ellipse builders do not ask about the budget themselves, so it is checked
    // here for all shapes before the path is used.
    if (path.overflow()) return Error("too many path segments");
    auto subpaths = path.finish();
    if (!subpaths) return Error(format("<{}>: {}", std::string(name), subpaths.error().text()));
    // Tested after parsing, so a shape with no fill still reports its errors and still draws on
    // the budget.
    if (!style.fill || subpaths->empty()) return success();
    // The paint's own alpha, fill-opacity and the inherited opacity multiply: an alpha byte of 128
    // with fill-opacity 0.5 and opacity 1 gives 64.
    const double alpha = static_cast<double>(*style.fill >> 24) / 255 * style.fill_opacity * style.opacity;
    const auto a = static_cast<std::uint32_t>(std::lround(std::clamp(alpha, 0.0, 1.0) * 255));
    // A shape that came out fully transparent is not stored.
    if (a == 0) return success();
    SvgShape out;
    out.subpaths = std::move(*subpaths);
    out.fill_argb = (a << 24) | (*style.fill & 0xFFFFFFu);
    out.fill_even_odd = style.even_odd;
    doc_.shapes.push_back(std::move(out));
    return success();
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // The open elements from the root inwards; the last one is the parent of the next tag.
  std::vector<Open> stack_;
  std::vector<Attribute> attributes_;
  bool root_seen_ = false;
  bool root_done_ = false;
  std::size_t elements_ = 0;
  // One allowance for the whole document, lent to the builder of each shape in turn.
  std::size_t segment_budget_ = kMaxSegments;
  SvgDocument doc_;
};

}  // namespace

// Each call has a reader of its own, so calls share no state.
Result<SvgDocument> parse_svg(std::string_view text) { return SvgReader(text).read(); }

}  // namespace kavrel
