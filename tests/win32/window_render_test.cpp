/*
 * Renders the window while it is hidden and reads single pixels back to check layout, colours,
 * animation, hover look and scaling; hit testing is asked for by message. Time comes from a
 * ManualClock, so an animation moves on only when a test adds to clock.now and renders again.
 * Points are mostly logical ones in a 720 x 496 window, scaled before the lookup. The last test
 * stands apart from the fixture: it takes the layered style away and puts it back to follow a
 * failed frame.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ui/main_window_win32.h"
#include "window_test_support.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::is_colour;
using test::logical_pixel;

class WindowRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = MainWindow::create(clock.options());
    ASSERT_TRUE(created) << created.error().text();
    window = std::move(created).value();
  }
  // An ASSERT leaves only the function it stands in, so after a failed render the test itself goes
  // on.
  void render() { ASSERT_TRUE(window->render(true)); }

  // Declared before the window because the window's clock option holds a pointer to it, so it has
  // to outlive the window.
  test::ManualClock clock;
  std::shared_ptr<MainWindow> window;
};

TEST_F(WindowRenderTest, CreatedHiddenAtTheScaledLogicalSize) {
  EXPECT_FALSE(IsWindowVisible(window->hwnd()));
  RECT r;
  ASSERT_TRUE(GetWindowRect(window->hwnd(), &r));
  // The added half rounds to the nearest pixel, as the cast cuts off. At scale 1.25 the size is
  // 900 x 620.
  EXPECT_EQ(r.right - r.left, static_cast<LONG>(720 * window->scale() + 0.5));
  EXPECT_EQ(r.bottom - r.top, static_cast<LONG>(496 * window->scale() + 0.5));
  wchar_t title[64] = {};
  GetWindowTextW(window->hwnd(), title, 64);
  EXPECT_STREQ(title, L"Kavrel游戏下载器");
  EXPECT_TRUE(GetWindowLongW(window->hwnd(), GWL_EXSTYLE) & WS_EX_LAYERED);
  EXPECT_FALSE(GetWindowLongW(window->hwnd(), GWL_STYLE) & (WS_CAPTION | WS_THICKFRAME));
}

TEST_F(WindowRenderTest, BarAtFiftyPercent) {
  window->set_progress(50);
  // 150 ms is enough for the bar to reach its target; the next test uses half of that to catch it
  // midway.
  clock.now += 150ms;
  render();
  // 0x59 is 89 of 255, about 35 %, so the channel 0x2F (47) becomes 47 x 0.65, about 31, which is
  // 0x1F.
  const std::uint32_t track = 0x1F2023;  // black at 0x59 over the bar's #2F3136
  EXPECT_TRUE(is_colour(logical_pixel(*window, 8, 420), 0x2F3136));    // bottom bar
  EXPECT_TRUE(is_colour(logical_pixel(*window, 700, 490), 0x2F3136));
  // The track runs from 16 to 704, which is 688 wide, so half of it is 344.
  EXPECT_TRUE(is_colour(logical_pixel(*window, 20, 439), 0xFF7A00));   // fill
  EXPECT_TRUE(is_colour(logical_pixel(*window, 359.5f, 439), 0xFF7A00));
  EXPECT_TRUE(is_colour(logical_pixel(*window, 360.5f, 439), track));  // the fill ends at 16 + 344
  EXPECT_TRUE(is_colour(logical_pixel(*window, 600, 439), track));
}

TEST_F(WindowRenderTest, ProgressAnimatesBetweenFrames) {
  window->set_progress(100);
  clock.now += 75ms;
  render();
  EXPECT_TRUE(is_colour(logical_pixel(*window, 300, 439), 0xFF7A00));
  EXPECT_FALSE(is_colour(logical_pixel(*window, 400, 439), 0xFF7A00));  // halfway: 16 + 344
  clock.now += 75ms;
  render();
  EXPECT_TRUE(is_colour(logical_pixel(*window, 690, 439), 0xFF7A00));
}

TEST_F(WindowRenderTest, RoundedTransparentCorners) {
  render();
  // The top byte is alpha: 0 outside the rounded corner, 0xFF a few pixels further in.
  EXPECT_EQ(window->pixel(0, 0) >> 24, 0u);
  const int w = static_cast<int>(720 * window->scale() + 0.5), h = static_cast<int>(496 * window->scale() + 0.5);
  EXPECT_EQ(window->pixel(w - 1, h - 1) >> 24, 0u);
  EXPECT_EQ(logical_pixel(*window, 6, 6) >> 24, 0xFFu);
  EXPECT_EQ(logical_pixel(*window, 714, 490) >> 24, 0xFFu);
}

TEST_F(WindowRenderTest, ConfiguredBackgroundUnderTheTopShade) {
  window->set_background_image(std::make_unique<test::SolidPicture>(0xFF808080));
  render();
  const std::uint32_t below = logical_pixel(*window, 360, 200);
  EXPECT_TRUE(is_colour(below, 0x808080));  // stretched over the upper 720 x 412
  EXPECT_TRUE(is_colour(logical_pixel(*window, 719, 411), 0x808080));
  EXPECT_TRUE(is_colour(logical_pixel(*window, 360, 413), 0x2F3136));
  const std::uint32_t top = logical_pixel(*window, 360, 2);
  const std::uint32_t middle = logical_pixel(*window, 360, 42);
  EXPECT_LT(test::luminance(top), test::luminance(middle));
  EXPECT_LT(test::luminance(middle), test::luminance(below));
  // Grey 128 x 0.2 gives 26, or 0x1A. The wider tolerance of 4 leaves room for the shade already
  // fading at y 2.
  EXPECT_TRUE(is_colour(top, 0x1A1A1A, 4));  // 80 % black over grey
}

TEST_F(WindowRenderTest, HoveredCloseIconIsBrighter) {
  window->set_background_image(std::make_unique<test::SolidPicture>(0xFF404040));
  render();
  const std::uint32_t normal = logical_pixel(*window, 680, 18);
  const std::uint32_t minimise_normal = logical_pixel(*window, 650, 18);
  const double s = window->scale();
  SendMessageW(window->hwnd(), WM_MOUSEMOVE, 0, MAKELPARAM(static_cast<int>(689 * s), static_cast<int>(27 * s)));
  EXPECT_EQ(window->hovered(), Button::Close);
  render();
  EXPECT_GT(test::luminance(logical_pixel(*window, 680, 18)), test::luminance(normal));
  EXPECT_EQ(logical_pixel(*window, 650, 18), minimise_normal);  // only its own icon changes
}

TEST_F(WindowRenderTest, HitTestingOfTheTitleStrip) {
  const double s = window->scale();
  RECT r;
  GetWindowRect(window->hwnd(), &r);
  // WM_NCHITTEST takes screen coordinates, unlike the mouse messages above, so the window's origin
  // is added.
  auto hit = [&](int x, int y) {
    return SendMessageW(window->hwnd(), WM_NCHITTEST, 0,
                        MAKELPARAM(r.left + static_cast<int>(x * s), r.top + static_cast<int>(y * s)));
  };
  EXPECT_EQ(hit(600, 30), HTCAPTION);
  EXPECT_EQ(hit(700, 30), HTCLIENT);
  EXPECT_EQ(hit(710, 30), HTCLIENT);
  EXPECT_EQ(hit(300, 300), HTCLIENT);
}

TEST_F(WindowRenderTest, DpiChangeRendersAtTheNewScale) {
  // The rectangle that suits 144 DPI: 144 / 96 = 1.5, and 720 x 496 becomes 1080 x 744.
  RECT suggested{100, 100, 100 + 1080, 100 + 744};
  SendMessageW(window->hwnd(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_DOUBLE_EQ(window->scale(), 1.5);
  RECT r;
  GetWindowRect(window->hwnd(), &r);
  EXPECT_EQ(r.right - r.left, 1080);
  EXPECT_EQ(r.bottom - r.top, 744);
  window->set_progress(50);
  clock.now += 150ms;
  render();
  EXPECT_TRUE(is_colour(window->pixel(538, 658), 0xFF7A00));  // logical (359, 439)
  // At 50 % the fill ends at logical 360, physical 540, so 538 lies inside it and 541 outside.
  EXPECT_FALSE(is_colour(window->pixel(541, 658), 0xFF7A00));
  EXPECT_EQ(window->pixel(1079, 743) >> 24, 0u);
  EXPECT_TRUE(is_colour(window->pixel(1070, 700), 0x2F3136));
}

// A window that lost its layered style cannot show a frame (UpdateLayeredWindow refuses it): the
// first failed frame is written once, later ones are not, and the frame counts as not drawn, so it
// is drawn again once the window can show it.
TEST(WindowFrameFailureTest, WrittenOnceAndDrawnAgainLater) {
  test::ManualClock clock;
  std::vector<std::string> lines;
  MainWindow::Options options = clock.options();
  // Holds lines by reference, so lines has to outlive the window and is declared first.
  options.diagnostic = [&lines](std::string_view line) { lines.emplace_back(line); };
  auto created = MainWindow::create(std::move(options));
  ASSERT_TRUE(created) << created.error().text();
  const std::shared_ptr<MainWindow> window = std::move(created).value();
  ASSERT_TRUE(window->render(true));

  const LONG layered = GetWindowLongW(window->hwnd(), GWL_EXSTYLE);
  SetWindowLongW(window->hwnd(), GWL_EXSTYLE, layered & ~WS_EX_LAYERED);
  // Each new text calls for a frame, and pump() lets the window try to draw it and fail.
  for (const char* total : {"1.0 MB", "2.0 MB", "3.0 MB"}) {
    window->set_total_text(total);
    test::pump();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("绘制下载器窗口失败：更新窗口内容失败: ", 0), 0u) << lines[0];
  // No text has changed since the last pump, so this failure shows that the frame still counts as
  // undrawn.
  EXPECT_FALSE(window->render());

  SetWindowLongW(window->hwnd(), GWL_EXSTYLE, layered);
  Status drawn = window->render();
  EXPECT_TRUE(drawn) << drawn.error().text();
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace kavrel
