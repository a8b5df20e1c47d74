#include "ui/svg/svg_shapes.h"

#include <algorithm>
#include <string>

#include "support/format.h"
#include "ui/svg/svg_path_data.h"

namespace kavrel::svg_detail {

namespace {

// A length attribute with its default; negative values are rejected where the format forbids them.
Result<double> length_attribute(const Properties& props, std::string_view name, double fallback,
                                bool non_negative) {
  const auto v = props.attribute(name);
  if (!v) return fallback;
  auto n = parse_length(*v, name);
  if (!n) return n;
  if (non_negative && *n < 0) return Error(format("negative {} \"{}\"", name, std::string(trim_space(*v))));
  return *n;
}

}  // namespace

std::optional<std::string_view> Properties::from_style(std::string_view name) const {
  std::optional<std::string_view> found;
  std::string_view rest = style_;
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    const std::string_view declaration = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    const auto colon = declaration.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim_space(declaration.substr(0, colon)) == name) found = trim_space(declaration.substr(colon + 1));
  }
  return found;
}

Result<Style> derive_style(const Style& parent, const Properties& props) {
  Style s = parent;
  if (auto t = props.attribute("transform")) {
    KAVREL_TRY_ASSIGN(auto m, parse_transform(*t));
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

Status build_rect(const Properties& props, PathBuilder& path) {
  double v[4];
  const char* names[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    KAVREL_TRY_ASSIGN(auto n, length_attribute(props, names[i], 0, i >= 2));
    v[i] = n;
  }
  const double x = v[0], y = v[1], w = v[2], h = v[3];
  const bool has_rx = props.attribute("rx").has_value(), has_ry = props.attribute("ry").has_value();
  KAVREL_TRY_ASSIGN(auto rx, length_attribute(props, "rx", 0, true));
  KAVREL_TRY_ASSIGN(auto ry, length_attribute(props, "ry", 0, true));
  double rxv = has_rx ? rx : ry, ryv = has_ry ? ry : rx;  // one radius given serves for both
  if (w == 0 || h == 0) return success();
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
    KAVREL_TRY_ASSIGN(ry, length_attribute(props, "ry", 0, true));
  }
  if (rx == 0 || ry == 0) return success();
  path.move_to({cx + rx, cy});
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
  if (v.size() % 2 != 0) return Error("odd number of coordinates in points");
  for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
    if (i == 0) {
      path.move_to({v[0], v[1]});
    } else {
      path.line_to({v[i], v[i + 1]});
    }
    if (path.overflow()) return Error("too many path segments");
  }
  if (closed) path.close();
  return success();
}

}  // namespace kavrel::svg_detail
