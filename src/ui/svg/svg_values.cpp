#include "ui/svg/svg_values.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "support/ascii.h"
#include "support/format.h"
#include "support/hex.h"
#include "ui/svg/svg_path_builder.h"
#include "ui/svg/svg_path_data.h"

namespace kavrel::svg_detail {

namespace {

Result<double> parse_single_number(std::string_view text, std::string_view what) {
  NumberReader r(trim_space(text));
  const auto n = r.number();
  if (!n || !r.at_end()) return Error(format("invalid {} \"{}\"", what, std::string(trim_space(text))));
  return *n;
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

}  // namespace

Result<double> parse_length(std::string_view text, std::string_view what) {
  std::string_view t = trim_space(text);
  if (t.size() > 2 && t.substr(t.size() - 2) == "px") t.remove_suffix(2);
  return parse_single_number(t, what);
}

Result<double> parse_opacity(std::string_view text) {
  std::string_view t = trim_space(text);
  double scale = 1;
  if (!t.empty() && t.back() == '%') {
    t.remove_suffix(1);
    scale = 0.01;
  }
  auto n = parse_single_number(t, "opacity");
  if (!n) return n;
  return std::clamp(*n * scale, 0.0, 1.0);
}

Result<Paint> parse_paint(std::string_view text) {
  std::string_view t = trim_space(text);
  auto bad = [&] { return Error(format("invalid colour \"{}\"", std::string(t))); };
  if (equal_ignoring_ascii_case(t, "none") || equal_ignoring_ascii_case(t, "transparent")) return Paint{};
  if (equal_ignoring_ascii_case(t, "currentColor")) return Paint{0xFF000000u};
  if (t.substr(0, 4) == "url(") {
    // Gradients and patterns are not drawn: use the fallback colour if one follows, else nothing.
    const auto close = t.find(')');
    if (close == std::string_view::npos) return bad();
    const std::string_view fallback = trim_space(t.substr(close + 1));
    if (fallback.empty()) return Paint{};
    return parse_paint(fallback);
  }
  if (!t.empty() && t.front() == '#') {
    const std::string_view hex = t.substr(1);
    std::uint32_t rgb = 0;
    if (hex.size() != 3 && hex.size() != 6) return bad();
    for (char c : hex) {
      if (hex_digit_value(static_cast<unsigned char>(c)) < 0) return bad();
    }
    if (hex.size() == 3) {
      for (char c : hex) rgb = (rgb << 8) | static_cast<std::uint32_t>(hex_digit_value(static_cast<unsigned char>(c)) * 17);
    } else {
      for (char c : hex) rgb = (rgb << 4) | static_cast<std::uint32_t>(hex_digit_value(static_cast<unsigned char>(c)));
    }
    return Paint{0xFF000000u | rgb};
  }
  const bool rgba = t.substr(0, 5) == "rgba(";
  if (t.substr(0, 4) == "rgb(" || rgba) {
    if (t.back() != ')') return bad();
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
        v = i < 3 ? v * 255 / 100 : v / 100;
      }
      if (i < 3) {
        argb = (argb << 8) | static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      } else {
        alpha = std::clamp(v, 0.0, 1.0);
      }
    }
    r.skip_spaces();
    if (!r.at_end()) return bad();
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
      if (count == 6) return bad();
      const auto n = r.number();
      if (!n) return bad();
      v[count++] = *n;
    }
    SvgTransform m;
    if (name == "matrix" && count == 6) {
      m = {v[0], v[1], v[2], v[3], v[4], v[5]};
    } else if (name == "translate" && (count == 1 || count == 2)) {
      m.e = v[0];
      m.f = count == 2 ? v[1] : 0;
    } else if (name == "scale" && (count == 1 || count == 2)) {
      m.a = v[0];
      m.d = count == 2 ? v[1] : v[0];
    } else if (name == "rotate" && (count == 1 || count == 3)) {
      const double angle = v[0] * kPi / 180;
      const SvgTransform rotation{std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 0, 0};
      if (count == 3) {
        m = multiply(multiply(SvgTransform{1, 0, 0, 1, v[1], v[2]}, rotation), SvgTransform{1, 0, 0, 1, -v[1], -v[2]});
      } else {
        m = rotation;
      }
    } else if (name == "skewX" && count == 1) {
      m.c = std::tan(v[0] * kPi / 180);
    } else if (name == "skewY" && count == 1) {
      m.b = std::tan(v[0] * kPi / 180);
    } else {
      return bad();
    }
    total = multiply(total, m);
  }
  return total;
}

Result<std::vector<double>> parse_number_list(std::string_view text, std::string_view what) {
  std::vector<double> out;
  NumberReader r(text);
  for (;;) {
    r.skip_separator();
    if (r.at_end()) break;
    const auto n = r.number();
    if (!n) return Error(format("invalid {}", what));
    out.push_back(*n);
  }
  return out;
}

}  // namespace kavrel::svg_detail
