// Draws a parsed SVG document with GDI+.
#pragma once

#include <windows.h>
#include <objidl.h>  // gdiplus.h needs it, and WIN32_LEAN_AND_MEAN leaves it out
#include <gdiplus.h>

#include "ui/svg/svg_document.h"

namespace kavrel {

// Maps the viewBox onto `dest` (stretched) and fills every shape, antialiased; `opacity` 0..1.
void draw_svg(Gdiplus::Graphics& graphics, const SvgDocument& document, const Gdiplus::RectF& dest,
              float opacity = 1.0f);

}  // namespace kavrel
