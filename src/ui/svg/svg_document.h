// The SVG subset our artwork uses, parsed into shapes ready to draw.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kavrel {

// A 2-D affine transform: x' = a*x + c*y + e, y' = b*x + d*y + f.
struct SvgTransform {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

struct SvgPoint {
  double x = 0, y = 0;
};

// One subpath of cubic Bézier segments in user units (lines and arcs are converted to cubics).
struct SvgSubpath {
  SvgPoint start;
  std::vector<std::array<SvgPoint, 3>> cubics;  // control 1, control 2, end
  bool closed = false;
};

struct SvgShape {
  std::vector<SvgSubpath> subpaths;  // already in viewBox units (transforms applied)
  std::uint32_t fill_argb = 0xFF000000;  // opacity folded into alpha
  bool fill_even_odd = false;
};

struct SvgDocument {
  double view_x = 0, view_y = 0, view_width = 0, view_height = 0;  // the viewBox
  std::vector<SvgShape> shapes;  // in painting order
};

// Parses SVG text; an error describes what could not be read.
Result<SvgDocument> parse_svg(std::string_view text);

}  // namespace kavrel
