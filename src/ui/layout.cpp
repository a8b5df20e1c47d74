/*
 * Turns state and measured sizes into plain numbers, with no access to a window.
 */
#include "ui/layout.h"

#include <algorithm>
#include <limits>

namespace kavrel {
namespace {

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// For 0..1920 and size 720, 1200 are free and the result is 600. A window larger than the area
// gets a negative offset: 0..600 gives -60, so it overhangs both ends equally.
std::int32_t centre_axis(std::int32_t low, std::int32_t high, std::int32_t size) {
  const std::int32_t extent = saturate(std::int64_t{high} - low);
  const std::int32_t free = saturate(std::int64_t{extent} - size);
  return saturate(std::int64_t{low} + free / 2);
}

}  // namespace

FillGeometry progress_fill(float progress) {
  // 50 % gives width 344 and radius 7; 1 % gives 6.88 and 3.44, as the radius never exceeds half
  // the width.
  const float width = static_cast<float>(static_cast<double>(progress) * 688.0 / 100.0);
  const float radius = static_cast<float>(std::min(static_cast<double>(width) * 0.5, 7.0));
  return {width, radius};
}

std::array<RowCell, 4> layout_info_row(float row_width, float size_width, float speed_width,
                                       float percentage_width) {
  const float fixed = size_width + speed_width + percentage_width + 3 * kRowSpacing;
  // Row 688 with texts 200, 100 and 40: fixed is 424, the spacer 264, and the last cell runs from
  // 648 to 688.
  const float spacer = std::max(0.0f, row_width - fixed);
  std::array<RowCell, 4> cells;
  cells[0] = {0.0f, size_width};
  cells[1] = {cells[0].x + size_width + kRowSpacing, speed_width};
  cells[2] = {cells[1].x + speed_width + kRowSpacing, spacer};
  cells[3] = {cells[2].x + spacer + kRowSpacing, percentage_width};
  return cells;
}

WindowPosition centre_in_work_area(const WorkArea& area, std::int32_t width, std::int32_t height) {
  return {centre_axis(area.left, area.right, width), centre_axis(area.top, area.bottom, height)};
}

}  // namespace kavrel
