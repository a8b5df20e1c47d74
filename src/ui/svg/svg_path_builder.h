// The geometry of the SVG reader: affine transforms, and the builder that turns drawing commands in
// user units into cubic Béziers in viewBox units.
#pragma once

#include <cstddef>
#include <vector>

#include "support/error.h"
#include "ui/svg/svg_document.h"

namespace kavrel::svg_detail {

inline constexpr double kPi = 3.14159265358979323846;

inline SvgTransform multiply(const SvgTransform& m, const SvgTransform& n) {  // m after n
  return {m.a * n.a + m.c * n.b, m.b * n.a + m.d * n.b, m.a * n.c + m.c * n.d,
          m.b * n.c + m.d * n.d, m.a * n.e + m.c * n.f + m.e, m.b * n.e + m.d * n.f + m.f};
}

inline SvgPoint apply(const SvgTransform& m, SvgPoint p) {
  return {m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f};
}

inline SvgPoint lerp(SvgPoint p, SvgPoint q, double t) { return {p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t}; }

// Collects subpaths in user units, storing them transformed into viewBox units. Every cubic takes
// one from the shared segment budget; once it is spent, overflow() is true and nothing is added.
class PathBuilder {
 public:
  PathBuilder(const SvgTransform& ctm, std::size_t& segment_budget)
      : ctm_(ctm), budget_(segment_budget) {}

  void move_to(SvgPoint p) {
    drop_empty_tail();
    subpaths_.push_back(SvgSubpath{});
    subpaths_.back().start = to_view(p);
    current_ = start_ = p;
    open_ = true;
  }

  void line_to(SvgPoint p) { cubic_to(lerp(current_, p, 1.0 / 3), lerp(current_, p, 2.0 / 3), p); }

  void quad_to(SvgPoint q, SvgPoint p) {
    cubic_to(lerp(current_, q, 2.0 / 3), lerp(p, q, 2.0 / 3), p);
  }

  void cubic_to(SvgPoint c1, SvgPoint c2, SvgPoint p) {
    if (!open_) {  // drawing on after a close starts a new subpath at the closed one's start
      move_to(current_);
    }
    if (budget_ == 0) {
      overflow_ = true;
      return;
    }
    --budget_;
    subpaths_.back().cubics.push_back({to_view(c1), to_view(c2), to_view(p)});
    current_ = p;
  }

  // An elliptical arc from the current point, as the endpoint form of path data describes it.
  void arc_to(double rx, double ry, double x_rotation_deg, bool large_arc, bool sweep, SvgPoint p);

  void close() {
    if (!open_) return;
    subpaths_.back().closed = true;
    current_ = start_;
    open_ = false;
  }

  SvgPoint current() const { return current_; }
  bool overflow() const { return overflow_; }

  // The subpaths, or an error when a coordinate left the range of finite numbers.
  Result<std::vector<SvgSubpath>> finish();

 private:
  SvgPoint to_view(SvgPoint p) const { return apply(ctm_, p); }
  void drop_empty_tail() {
    if (!subpaths_.empty() && subpaths_.back().cubics.empty()) subpaths_.pop_back();
  }

  SvgTransform ctm_;
  std::size_t& budget_;
  std::vector<SvgSubpath> subpaths_;
  SvgPoint current_, start_;
  bool open_ = false;
  bool overflow_ = false;
  bool non_finite_ = false;
};

}  // namespace kavrel::svg_detail
