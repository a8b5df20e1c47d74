/*
 * Runs native_window_task on a new, still hidden window and checks that it ends up centred, marked
 * with a window property and shown, with its content already drawn. A window on which hide() was
 * called beforehand must stay hidden, which sets it apart from one merely not shown yet.
 */
#include <gtest/gtest.h>

#include "ui/layout.h"
#include "ui/main_window_win32.h"
#include "ui/native_window_task_win32.h"
#include "window_test_support.h"

namespace kavrel {
namespace {

const std::u16string kMarker = u"KavrelGameDownloader.Instance.0123456789ABCDEF";

TEST(NativeWindowTaskTest, CentresMarksAndShows) {
  auto created = MainWindow::create();
  ASSERT_TRUE(created) << created.error().text();
  std::shared_ptr<MainWindow> window = std::move(created).value();
  HWND hwnd = window->hwnd();
  ASSERT_FALSE(IsWindowVisible(hwnd));

  native_window_task(window, kMarker);

  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_FALSE(window->closed());
  // The marker is the property's name and 1 its value. The casts work because wchar_t has 16 bits
  // on Windows.
  EXPECT_EQ(GetPropW(hwnd, reinterpret_cast<const wchar_t*>(kMarker.c_str())), reinterpret_cast<HANDLE>(1));
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info));
  RECT r;
  ASSERT_TRUE(GetWindowRect(hwnd, &r));
  const WindowPosition expected = centre_in_work_area(
      {info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom}, r.right - r.left,
      r.bottom - r.top);
  EXPECT_EQ(r.left, expected.x);
  EXPECT_EQ(r.top, expected.y);
  // The drawn content arrived with the showing.
  EXPECT_TRUE(test::is_colour(test::logical_pixel(*window, 8, 420), 0x2F3136));
  // Windows asks for a window's properties to be removed before it is destroyed.
  RemovePropW(hwnd, reinterpret_cast<const wchar_t*>(kMarker.c_str()));
}

TEST(NativeWindowTaskTest, ClosedWindowIsNotShownAgain) {
  auto created = MainWindow::create();
  ASSERT_TRUE(created);
  std::shared_ptr<MainWindow> window = std::move(created).value();
  window->hide();  // e.g. the worker's close arrived before the task ran
  native_window_task(window, kMarker);
  EXPECT_FALSE(IsWindowVisible(window->hwnd()));
}

}  // namespace
}  // namespace kavrel
