// What an element's attributes and style="" declarations say: the style it draws with and passes
// to its children, and the basic shapes as paths.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "ui/svg/svg_document.h"
#include "ui/svg/svg_path_builder.h"
#include "ui/svg/svg_values.h"

namespace kavrel::svg_detail {

// An attribute of a start tag, its value as written between the quotes.
struct Attribute {
  std::string_view name, value;
};

// What an element inherits from its ancestors.
struct Style {
  SvgTransform ctm;
  Paint fill = 0xFF000000u;
  double fill_opacity = 1;
  double opacity = 1;  // product of the ancestors' and the element's own opacity
  bool even_odd = false;
  bool skip = false;   // inside an element we do not draw
};

// The element's attributes with those of its style="" declarations taking precedence.
class Properties {
 public:
  explicit Properties(const std::vector<Attribute>& attributes) : attributes_(attributes) {
    for (const Attribute& a : attributes) {
      if (a.name == "style") style_ = a.value;
    }
  }

  std::optional<std::string_view> get(std::string_view name) const {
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
  std::optional<std::string_view> from_style(std::string_view name) const;

  const std::vector<Attribute>& attributes_;
  std::string_view style_;
};

// The parent's style with the element's transform, fill, opacities and fill rule applied.
Result<Style> derive_style(const Style& parent, const Properties& props);

// The shapes, each drawn on `path` in user units: <rect> (rounded corners included), <circle> and
// <ellipse>, <polygon> and <polyline>.
Status build_rect(const Properties& props, PathBuilder& path);
Status build_ellipse(const Properties& props, PathBuilder& path, bool circle);
Status build_polygon(const Properties& props, PathBuilder& path, bool closed);

}  // namespace kavrel::svg_detail
