#include "ui/svg/svg_render_win32.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kavrel {

void draw_svg(Gdiplus::Graphics& graphics, const SvgDocument& document, const Gdiplus::RectF& dest,
              float opacity) {
  if (document.view_width <= 0 || document.view_height <= 0) return;
  opacity = std::clamp(opacity, 0.0f, 1.0f);
  if (opacity == 0) return;
  const double sx = dest.Width / document.view_width;
  const double sy = dest.Height / document.view_height;
  auto map = [&](const SvgPoint& p) {
    return Gdiplus::PointF(static_cast<Gdiplus::REAL>(dest.X + (p.x - document.view_x) * sx),
                           static_cast<Gdiplus::REAL>(dest.Y + (p.y - document.view_y) * sy));
  };

  const Gdiplus::SmoothingMode smoothing = graphics.GetSmoothingMode();
  const Gdiplus::PixelOffsetMode offset = graphics.GetPixelOffsetMode();
  graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
  graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHighQuality);

  std::vector<Gdiplus::PointF> points;
  for (const SvgShape& shape : document.shapes) {
    Gdiplus::GraphicsPath path(shape.fill_even_odd ? Gdiplus::FillModeAlternate : Gdiplus::FillModeWinding);
    for (const SvgSubpath& subpath : shape.subpaths) {
      if (subpath.cubics.empty()) continue;
      points.clear();
      points.push_back(map(subpath.start));
      for (const auto& cubic : subpath.cubics) {
        for (const SvgPoint& p : cubic) points.push_back(map(p));
      }
      path.StartFigure();
      path.AddBeziers(points.data(), static_cast<INT>(points.size()));
      if (subpath.closed) path.CloseFigure();
    }
    const auto alpha = static_cast<BYTE>(std::lround(static_cast<float>(shape.fill_argb >> 24) * opacity));
    if (alpha == 0) continue;
    Gdiplus::SolidBrush brush(Gdiplus::Color(alpha, static_cast<BYTE>(shape.fill_argb >> 16),
                                             static_cast<BYTE>(shape.fill_argb >> 8),
                                             static_cast<BYTE>(shape.fill_argb)));
    graphics.FillPath(&brush, &path);
  }

  graphics.SetSmoothingMode(smoothing);
  graphics.SetPixelOffsetMode(offset);
}

}  // namespace kavrel
