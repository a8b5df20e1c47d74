/*
 * Places the main window's described elements for a given state and hovered button, then checks
 * the positions, texts and images that result. Time and text measurement are both replaced, so
 * animation steps and text widths are exact numbers. Hit testing uses the same element description
 * but needs no state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "ui/assets/asset_ids.h"
#include "ui/main_window.h"
#include "ui/window_state.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

// Every byte 5 px wide and 20 px high: widths then tell the texts apart.
TextSize measure(std::string_view text, float) { return {5.0f * text.size(), 20.0f}; }

// Holds a state on a clock that stands still until a test moves it. place() builds a new list from
// the state at that moment, so a test must call it again after any change.
class MainWindowDescriptionTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The clock reads now through this, which is why now is declared first and is already set when
  // state is constructed.
  WindowState state{[this] { return now; }};

  std::vector<PlacedElement> place(Button hovered = Button::None) {
    return place_elements(main_window_elements(), {&state, hovered}, measure);
  }
  // Returns the first match, or null when there is none. The pointer leads into the caller's
  // vector, so that vector must be kept in a variable while the result is used.
  static const PlacedElement* find_text(const std::vector<PlacedElement>& placed, TextBinding b) {
    for (const auto& p : placed)
      if (p.element->kind == ElementKind::Text && p.element->text == b) return &p;
    return nullptr;
  }
  static const PlacedElement* find_fill(const std::vector<PlacedElement>& placed) {
    for (const auto& p : placed)
      if (p.element->geometry == Geometry::ProgressFill) return &p;
    return nullptr;
  }
  // Gives the image ids in placement order, after the hovered button has been taken into account.
  static std::vector<int> assets(const std::vector<PlacedElement>& placed) {
    std::vector<int> ids;
    for (const auto& p : placed)
      if (p.element->kind == ElementKind::Image) ids.push_back(p.asset);
    return ids;
  }
};

TEST_F(MainWindowDescriptionTest, ProgressFillFollowsTheDisplayedProgress) {
  EXPECT_EQ(find_fill(place()), nullptr);  // no width at 0 %
  state.set_progress(50);
  // Half of the 150 ms animation: the displayed progress is 25 %, and 25 % of 688 is 172.
  now += 75ms;
  const auto halfway = place();
  const PlacedElement* half = find_fill(halfway);
  ASSERT_NE(half, nullptr);
  EXPECT_FLOAT_EQ(half->rect.width, 172);
  now += 75ms;
  const auto placed = place();
  const PlacedElement* fill = find_fill(placed);
  ASSERT_NE(fill, nullptr);
  EXPECT_FLOAT_EQ(fill->rect.x, 16);
  EXPECT_FLOAT_EQ(fill->rect.y, 432);
  EXPECT_FLOAT_EQ(fill->rect.width, 344);
  EXPECT_FLOAT_EQ(fill->rect.height, 14);
  EXPECT_FLOAT_EQ(fill->radius, 7);
  // The fill is also clipped to a rounded shape as wide as the window, with a smaller radius than
  // its own.
  ASSERT_TRUE(fill->clip.has_value());
  EXPECT_FLOAT_EQ(fill->clip->width, 720);
  EXPECT_FLOAT_EQ(fill->clip_radius, 4);
}

TEST_F(MainWindowDescriptionTest, InfoRowPlacesTheTextsAndFollowsThem) {
  state.set_total_text("获取中…");
  auto placed = place();
  const PlacedElement* size = find_text(placed, TextBinding::SizeLine);
  const PlacedElement* speed = find_text(placed, TextBinding::SpeedLine);
  const PlacedElement* percent = find_text(placed, TextBinding::PercentageLine);
  ASSERT_TRUE(size && speed && percent);
  EXPECT_EQ(size->text, "0 B/ 获取中…");
  EXPECT_EQ(speed->text, "0 B/s");
  EXPECT_EQ(percent->text, "当前进度: 0%");
  EXPECT_FLOAT_EQ(size->rect.x, 16);
  EXPECT_FLOAT_EQ(size->rect.y, 456);
  EXPECT_FLOAT_EQ(size->rect.height, 22);
  EXPECT_FLOAT_EQ(speed->rect.x, 16 + size->rect.width + 28);
  // The row starts at 16 and is 688 wide, so the percentage ends at 704 whatever its own width is.
  EXPECT_FLOAT_EQ(percent->rect.x + percent->rect.width, 704);

  // The values are total, downloaded and speed: 1 GB, 1 MB and 1 MB/s.
  state.apply_progress({1u << 30, 1u << 20, 1u << 20});
  // The assignment replaces the elements the earlier pointers led to, so size and speed are looked
  // up again. percent is not, and must not be used from here on.
  placed = place();
  size = find_text(placed, TextBinding::SizeLine);
  speed = find_text(placed, TextBinding::SpeedLine);
  EXPECT_EQ(size->text, "1.0 MB/ 1.0 GB");
  // The new size text has 14 bytes and measures 70 px, which puts the speed at 16 + 70 + 28 = 114.
  EXPECT_FLOAT_EQ(speed->rect.x, 16 + 5.0f * size->text.size() + 28);
  EXPECT_EQ(speed->text, "1.0 MB/s");
}

TEST_F(MainWindowDescriptionTest, HoverSwapsOnlyItsOwnIcon) {
  const auto normal = assets(place());
  const auto over_min = assets(place(Button::Minimize));
  const auto over_close = assets(place(Button::Close));
  // Equal counts show that hovering replaces an image and does not add one on top.
  ASSERT_EQ(normal.size(), over_min.size());
  auto has = [](const std::vector<int>& ids, int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  EXPECT_TRUE(has(normal, IDR_ICON_MINIMIZE_SVG) && has(normal, IDR_ICON_CLOSE_SVG));
  EXPECT_TRUE(has(over_min, IDR_ICON_MINIMIZE_HOVER_SVG) && has(over_min, IDR_ICON_CLOSE_SVG));
  EXPECT_FALSE(has(over_min, IDR_ICON_MINIMIZE_SVG));
  EXPECT_TRUE(has(over_close, IDR_ICON_MINIMIZE_SVG) && has(over_close, IDR_ICON_CLOSE_HOVER_SVG));
}

TEST_F(MainWindowDescriptionTest, ConfiguredBackgroundOnlyWithHasBackground) {
  auto configured = [](const std::vector<PlacedElement>& placed) {
    return std::count_if(placed.begin(), placed.end(), [](const PlacedElement& p) {
      return p.element->source == ImageSource::Background;
    });
  };
  // Without the flag the element is left out of the list altogether, not placed with an empty
  // size.
  EXPECT_EQ(configured(place()), 0);
  state.set_has_background(true);
  const auto placed = place();
  ASSERT_EQ(configured(placed), 1);
  for (const auto& p : placed) {
    if (p.element->source != ImageSource::Background) continue;
    EXPECT_FLOAT_EQ(p.rect.width, 720);
    EXPECT_FLOAT_EQ(p.rect.height, 412);
  }
}

TEST_F(MainWindowDescriptionTest, CaptionAtItsNaturalSize) {
  const auto placed = place();
  const PlacedElement* caption = find_text(placed, TextBinding::Fixed);
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->text, "专属下载器");
  EXPECT_FLOAT_EQ(caption->rect.x, 110);
  EXPECT_FLOAT_EQ(caption->rect.y, 17);
  // The measuring function counts bytes, not characters: five characters of three UTF-8 bytes each
  // make 75 px.
  EXPECT_FLOAT_EQ(caption->rect.width, 5.0f * caption->text.size());
}

TEST(HitTestTest, ButtonsAndDragArea) {
  struct Case {
    float x, y;
    HitKind kind;
    Button button;
  };
  // The points at 643.5 and 644 pin the left edge of the minimize button, which belongs to the
  // button. The buttons lie inside the title strip, so they must win over dragging there.
  // Coordinates outside both give None, including the strip's own right end.
  const Case cases[] = {
      {600, 30, HitKind::Drag, Button::None},
      {643.5f, 30, HitKind::Drag, Button::None},
      {644, 30, HitKind::Button, Button::Minimize},
      {673.9f, 41.9f, HitKind::Button, Button::Minimize},
      {700, 30, HitKind::Button, Button::Close},
      {710, 30, HitKind::None, Button::None},  // right of the close button
      {100, 52, HitKind::None, Button::None},  // below the title strip
      {360, 450, HitKind::None, Button::None},
  };
  for (const Case& c : cases) {
    const Hit hit = hit_test(main_window_elements(), c.x, c.y);
    EXPECT_EQ(hit.kind, c.kind) << c.x << "," << c.y;
    EXPECT_EQ(hit.button, c.button) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace kavrel
