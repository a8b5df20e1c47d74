// Shared pieces of the window tests: a hand-moved clock, message pumping, pixel colours.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "ui/main_window_win32.h"

namespace kavrel::test {

struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  MainWindow::Options options() {
    MainWindow::Options o;
    o.clock = [this] { return now; };
    return o;
  }
};

// Dispatches the messages already waiting on this thread.
inline void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Pumps until `done` holds or `timeout` passes.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    pump();
  }
  return true;
}

struct Rgba {
  int r, g, b, a;
};

inline Rgba unpack(std::uint32_t argb) {
  return {static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
          static_cast<int>(argb & 0xFF), static_cast<int>(argb >> 24)};
}

inline int luminance(std::uint32_t argb) {
  const Rgba c = unpack(argb);
  return c.r * 299 + c.g * 587 + c.b * 114;
}

// Whether an opaque pixel is within `tolerance` of 0xRRGGBB in every channel.
inline ::testing::AssertionResult is_colour(std::uint32_t argb, std::uint32_t rgb, int tolerance = 3) {
  const Rgba c = unpack(argb);
  const Rgba want = unpack(0xFF000000u | rgb);
  if (c.a == 255 && std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
      std::abs(c.b - want.b) <= tolerance)
    return ::testing::AssertionSuccess();
  char text[80];
  std::snprintf(text, sizeof text, "pixel %08X is not %06X", argb, rgb);
  return ::testing::AssertionFailure() << text;
}

// The physical pixel under a logical point of a window.
inline std::uint32_t logical_pixel(const MainWindow& w, float x, float y) {
  return w.pixel(static_cast<int>(x * w.scale()), static_cast<int>(y * w.scale()));
}

// A picture of one colour, standing in for a configured background file.
class SolidPicture final : public Picture {
 public:
  explicit SolidPicture(std::uint32_t argb) : argb_(argb) {}
  void draw(Gdiplus::Graphics& g, const Gdiplus::RectF& dest, float) const override {
    Gdiplus::SolidBrush brush{Gdiplus::Color(argb_)};
    g.FillRectangle(&brush, dest);
  }
  double natural_width() const override { return 1; }
  double natural_height() const override { return 1; }

 private:
  std::uint32_t argb_;
};

}  // namespace kavrel::test
