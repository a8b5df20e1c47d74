/*
 * Turns elliptical arcs into cubics and hands over the collected subpaths. An arc is solved in
 * user units and fed piece by piece to cubic_to(), which transforms the points and charges the
 * segment budget. Numeric trouble is not reported where it arises: it shows up in finish(), which
 * therefore has to be the last call on a builder.
 */
#include "ui/svg/svg_path_builder.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kavrel::svg_detail {

namespace {

bool finite(SvgPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

// Finds the ellipse's centre and angles from the two end points, then emits one cubic per piece of
// the sweep.
void PathBuilder::arc_to(double rx, double ry, double x_rotation_deg, bool large_arc, bool sweep, SvgPoint p) {
  const SvgPoint p0 = current_;
  if (p0.x == p.x && p0.y == p.y) return;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  if (rx == 0 || ry == 0) {
    line_to(p);
    return;
  }
  const double phi = x_rotation_deg * kPi / 180;
  const double cos_phi = std::cos(phi), sin_phi = std::sin(phi);
  const double dx2 = (p0.x - p.x) / 2, dy2 = (p0.y - p.y) / 2;
  // Half the chord, turned into the ellipse's own axes, where the centre is simplest to solve for.
  const double x1p = cos_phi * dx2 + sin_phi * dy2;
  const double y1p = -sin_phi * dx2 + cos_phi * dy2;
  // Above 1, no ellipse of this size spans the chord. Radii of 5 between (0, 0) and (20, 0) give
  // 4, so both are doubled to 10.
  const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
  if (lambda > 1) {  // radii too small to reach: scale them up just enough
    const double s = std::sqrt(lambda);
    rx *= s;
    ry *= s;
  }
  const double rx2 = rx * rx, ry2 = ry * ry;
  const double num = rx2 * ry2 - rx2 * y1p * y1p - ry2 * x1p * x1p;
  const double den = rx2 * y1p * y1p + ry2 * x1p * x1p;
  // Rounding can push num slightly below zero, above all after scaling; the clamp keeps the square
  // root from giving NaN.
  double coef = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0.0;
  // Two centres fit the same end points and radii; the flags select one through this sign.
  if (large_arc == sweep) coef = -coef;
  const double cxp = coef * rx * y1p / ry;
  const double cyp = -coef * ry * x1p / rx;
  const double cx = cos_phi * cxp - sin_phi * cyp + (p0.x + p.x) / 2;
  const double cy = sin_phi * cxp + cos_phi * cyp + (p0.y + p.y) / 2;
  auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
  const double vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
  const double theta1 = angle(1, 0, ux, uy);
  double delta = angle(ux, uy, vx, vy);
  // atan2 yields the shorter way round; a full turn is added or taken off when the sweep flag asks
  // for the other direction.
  if (!sweep && delta > 0) delta -= 2 * kPi;
  if (sweep && delta < 0) delta += 2 * kPi;
  // Must precede the conversion to int below, which is undefined for NaN. The flag is needed
  // because this arc adds no points that finish() could find faulty.
  if (!std::isfinite(delta) || !std::isfinite(theta1)) {
    non_finite_ = true;
    return;
  }
  // At most a quarter turn per cubic keeps the error far below a pixel.
  const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(delta) / (kPi / 2) - 1e-9)));
  const double step = delta / pieces;
  // Handle length relative to the tangent; for a quarter turn it is about 0.5523.
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  auto point = [&](double t) {
    return SvgPoint{cx + rx * std::cos(t) * cos_phi - ry * std::sin(t) * sin_phi,
                    cy + rx * std::cos(t) * sin_phi + ry * std::sin(t) * cos_phi};
  };
  auto tangent = [&](double t) {
    return SvgPoint{-rx * std::sin(t) * cos_phi - ry * std::cos(t) * sin_phi,
                    -rx * std::sin(t) * sin_phi + ry * std::cos(t) * cos_phi};
  };
  double t1 = theta1;
  SvgPoint from = p0;
  for (int i = 0; i < pieces; ++i) {
    const double t2 = t1 + step;
    // The last piece ends on the given point itself, so rounding leaves no gap before the next
    // command.
    const SvgPoint to = i + 1 == pieces ? p : point(t2);
    const SvgPoint d1 = tangent(t1), d2 = tangent(t2);
    cubic_to({from.x + k * d1.x, from.y + k * d1.y}, {to.x - k * d2.x, to.y - k * d2.y}, to);
    from = to;
    t1 = t2;
  }
}

Result<std::vector<SvgSubpath>> PathBuilder::finish() {
  // A trailing moveto that drew nothing is no subpath.
  drop_empty_tail();
  if (non_finite_) return Error("coordinates out of range");
  for (const SvgSubpath& s : subpaths_) {
    if (!finite(s.start)) return Error("coordinates out of range");
    // Finite input can still overflow in the transform, so the stored points are checked too.
    for (const auto& c : s.cubics) {
      if (!finite(c[0]) || !finite(c[1]) || !finite(c[2])) return Error("coordinates out of range");
    }
  }
  return std::move(subpaths_);
}

}  // namespace kavrel::svg_detail
