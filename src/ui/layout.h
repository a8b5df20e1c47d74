// Geometry that follows the window's state: the progress fill, the info row and the centring of
// the window on the work area.
#pragma once

#include <array>
#include <cstdint>

namespace kavrel {

inline constexpr float kTrackWidth = 688.0f;
inline constexpr float kTrackRadius = 7.0f;
inline constexpr float kRowSpacing = 28.0f;

struct FillGeometry {
  float width = 0;
  float radius = 0;
};

// The fill of the bar for a displayed progress in percent (0..100).
FillGeometry progress_fill(float progress);

struct RowCell {
  float x = 0;
  float width = 0;
};

// The info row: three texts of natural width and a stretching spacer before the last one, 28 px
// apart, over `row_width`. Cells: size line, speed line, spacer, percentage line. When the texts
// do not fit, the spacer shrinks to nothing and the last cell runs past the row's end (clipped).
std::array<RowCell, 4> layout_info_row(float row_width, float size_width, float speed_width,
                                       float percentage_width);

struct WorkArea {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct WindowPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const WindowPosition&) const = default;
};

// The outer top-left corner that centres a window of outer size width x height (physical pixels)
// in the work area. Integer division truncates toward zero; subtractions saturate.
WindowPosition centre_in_work_area(const WorkArea& area, std::int32_t width, std::int32_t height);

}  // namespace kavrel
