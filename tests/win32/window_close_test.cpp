/*
 * Drives the real window with mouse and system messages and checks how closing, refusing to close
 * and minimising act on a shared cancel flag. The fixture wires one CloseGate, built over that
 * flag, to a new window and shows it before each test. SendMessageW runs the window procedure
 * directly on this thread, so the effects can be checked as soon as a click returns.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "ui/close_handlers_win32.h"
#include "ui/main_window_win32.h"
#include "window_test_support.h"

namespace kavrel {
namespace {

class WindowCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = MainWindow::create();
    ASSERT_TRUE(created) << created.error().text();
    window = std::move(created).value();
    attach_close_handlers(window, gate);
    attach_minimize_handler(window);
    ASSERT_TRUE(window->show());
  }
  // Takes logical coordinates. Mouse messages carry physical client ones, so at scale 1.5 the
  // point (689, 27) is sent as (1033, 40).
  void click(float x, float y) {
    const double s = window->scale();
    const LPARAM at = MAKELPARAM(static_cast<int>(x * s), static_cast<int>(y * s));
    SendMessageW(window->hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(window->hwnd(), WM_LBUTTONUP, 0, at);
  }
  bool shown() const { return IsWindowVisible(window->hwnd()) && !window->closed(); }

  // Must be declared before the gate: members are initialised in order, and the gate's initialiser
  // reads it.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CloseGate> gate = std::make_shared<CloseGate>(cancel);
  std::shared_ptr<MainWindow> window;
};

TEST_F(WindowCloseTest, RefusedWhileClosingIsNotAllowed) {
  // From here until allow_close() both ways of closing, the button and WM_CLOSE, must leave the
  // window open and the flag unset.
  ASSERT_TRUE(gate->refuse_close());
  click(689, 27);
  SendMessageW(window->hwnd(), WM_CLOSE, 0, 0);
  test::pump();
  EXPECT_TRUE(shown());
  EXPECT_FALSE(cancel->load());
  // Once the installation is over the same click closes.
  gate->allow_close();
  click(689, 27);
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(IsWindowVisible(window->hwnd()));
}

TEST_F(WindowCloseTest, CloseButtonSetsCancelAndEndsTheLoop) {
  click(689, 27);
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(IsWindowVisible(window->hwnd()));
  EXPECT_TRUE(window->run_event_loop());  // returns at once: hiding ended it
}

TEST_F(WindowCloseTest, SystemCloseRequestSetsCancelAndHides) {
  SendMessageW(window->hwnd(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(IsWindowVisible(window->hwnd()));
  EXPECT_TRUE(IsWindow(window->hwnd()));  // hidden, not destroyed: released by its owner
}

TEST_F(WindowCloseTest, PressAndReleaseMustBeOnTheSameButton) {
  const double s = window->scale();
  // Pressed at 659 on the minimise button and released at 689 on the close button: the release
  // alone must not close.
  SendMessageW(window->hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(static_cast<int>(659 * s), static_cast<int>(27 * s)));
  SendMessageW(window->hwnd(), WM_LBUTTONUP, 0, MAKELPARAM(static_cast<int>(689 * s), static_cast<int>(27 * s)));
  EXPECT_FALSE(cancel->load());
  EXPECT_TRUE(shown());
}

TEST_F(WindowCloseTest, MinimiseButtonMinimisesWithoutTouchingTheFlags) {
  click(659, 27);
  EXPECT_TRUE(IsIconic(window->hwnd()));
  EXPECT_FALSE(cancel->load());
  EXPECT_FALSE(window->closed());
}

}  // namespace
}  // namespace kavrel
