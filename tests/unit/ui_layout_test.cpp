/*
 * Checks the pure layout arithmetic of the window: the progress fill, the four cells of the info
 * row and the centred window position. Each function gets plain numbers and returns geometry, so
 * no window or font is needed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ui/layout.h"

namespace kavrel {
namespace {

TEST(ProgressFillTest, WidthAndRadius) {
  struct Case {
    float progress, width, radius;
  };
  // The full width is 688, or 6.88 per percent. The radius is half the width but at most 7: 2 %
  // gives 13.76 / 2 = 6.88, while 50 % would give 172 and is capped.
  const Case cases[] = {
      {0, 0, 0}, {1, 6.88f, 3.44f}, {2, 13.76f, 6.88f}, {50, 344, 7}, {99.99f, 687.9312f, 7}, {100, 688, 7},
  };
  for (const Case& c : cases) {
    const FillGeometry g = progress_fill(c.progress);
    EXPECT_FLOAT_EQ(g.width, c.width) << c.progress;
    EXPECT_FLOAT_EQ(g.radius, c.radius) << c.progress;
  }
}

TEST(InfoRowTest, TextsAtTheirNaturalWidthsAndSpacerBeforeThePercentage) {
  const auto cells = layout_info_row(688, 120, 60, 110);
  EXPECT_FLOAT_EQ(cells[0].x, 0);
  EXPECT_FLOAT_EQ(cells[0].width, 120);
  EXPECT_FLOAT_EQ(cells[1].x, 148);
  EXPECT_FLOAT_EQ(cells[1].width, 60);
  EXPECT_FLOAT_EQ(cells[2].x, 236);
  // The spacer takes what the texts and three gaps of 28 leave, here 314, so the last cell starts
  // at 236 + 314 + 28 = 578 and ends flush with the row.
  EXPECT_FLOAT_EQ(cells[2].width, 688 - 120 - 60 - 110 - 3 * 28);
  EXPECT_FLOAT_EQ(cells[3].x, 578);
  EXPECT_FLOAT_EQ(cells[3].x + cells[3].width, 688);
}

TEST(InfoRowTest, TooWideTextsGiveTheSpacerNothing) {
  const auto cells = layout_info_row(688, 400, 200, 110);
  // The texts and gaps need 794 of 688, so the spacer stops at zero instead of going negative. Its
  // gaps on both sides remain, and the percentage runs past the end of the row.
  EXPECT_FLOAT_EQ(cells[2].width, 0);
  EXPECT_FLOAT_EQ(cells[3].x, 400 + 28 + 200 + 28 + 28);
}

TEST(CentreTest, Cases) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    WorkArea area;
    std::int32_t w, h;
    WindowPosition expected;
  };
  // The position is the area's near edge plus half the free space, as in 60 + (1860 - 720) / 2 =
  // 630. In the last case -10 minus the largest width falls below the 32-bit range, so it is held
  // at the minimum before halving.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, 720, 496, {600, 272}},
      {{0, 0, 1366, 728}, 721, 496, {322, 116}},         // 645 / 2 truncates
      {{60, 0, 1920, 1080}, 720, 496, {630, 292}},       // taskbar on the left
      {{0, 0, 1920, 1040}, 1080, 744, {420, 148}},       // 150 %: physical size
      {{0, 0, 640, 400}, 720, 496, {-40, -48}},          // larger than the work area
      {{0, 0, 640, 400}, 721, 497, {-40, -48}},          // -81 / 2 truncates toward zero
      {{-1920, 0, 0, 1080}, 720, 496, {-1320, 292}},
      {{0, 0, -10, 0}, std::numeric_limits<std::int32_t>::max(), 0, {kMin / 2, 0}},  // saturates
  };
  for (const Case& c : cases) {
    const WindowPosition p = centre_in_work_area(c.area, c.w, c.h);
    EXPECT_EQ(p.x, c.expected.x) << c.area.left << "," << c.area.right << " " << c.w;
    EXPECT_EQ(p.y, c.expected.y) << c.area.top << "," << c.area.bottom << " " << c.h;
  }
}

}  // namespace
}  // namespace kavrel
