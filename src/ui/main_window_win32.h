// MainWindow: the layered, frameless window that shows the description of ui/main_window.h.
// Everything here runs on the UI thread except post_task() and the bridge's poster.
#pragma once

#include <windows.h>
#include <objidl.h>  // GDI+ and COM types need it under WIN32_LEAN_AND_MEAN

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"
#include "support/error.h"
#include "ui/accessibility_win32.h"
#include "ui/main_window.h"
#include "ui/picture_win32.h"
#include "ui/ui_bridge.h"
#include "ui/ui_update.h"
#include "ui/window_state.h"

namespace kavrel {

class UiTaskQueue;
class GdiplusSession;
class Renderer;
class LayeredBitmap;

class MainWindow : public std::enable_shared_from_this<MainWindow> {
 public:
  struct Options {
    WindowState::Clock clock = &std::chrono::steady_clock::now;
    // Where the window writes its one diagnostic line; empty: the standard error stream.
    std::function<void(std::string_view)> diagnostic;
  };

  // Creates the window hidden, at 720 x 496 logical pixels scaled for its DPI.
  static Result<std::shared_ptr<MainWindow>> create();
  static Result<std::shared_ptr<MainWindow>> create(Options options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Raised by the title strip's buttons.
  std::function<void()> close_clicked;
  std::function<void()> minimize_clicked;
  // The system's close request (Alt+F4): true hides the window, false keeps it.
  std::function<bool()> close_requested;

  // Properties (written on the UI thread; the window redraws what changed).
  const WindowState& state() const { return state_; }
  void set_total_text(std::string text);
  void set_speed_text(std::string text);
  void set_progress(float percent);
  // Sets `background_image` and `has_background`.
  void set_background_image(std::unique_ptr<Picture> picture);
  void set_logical_size(float width, float height);

  // Applies one update from another thread (called on the UI thread by the poster).
  void apply(const UiUpdate& update);

  // Runs `task` on the UI thread's event loop, in posting order; callable from any thread.
  Status post_task(std::function<void()> task);
  // A bridge for other threads: holds only a weak handle to this window.
  UiBridge make_bridge();

  HWND hwnd() const { return hwnd_; }
  // Moves the outer top-left corner, in physical pixels.
  void set_outer_position(int x, int y);
  // Draws the current state unless it is already drawn and shows the window; refused silently
  // once it has been closed.
  Status show();
  // Hides the window; this ends the event loop.
  void hide();
  void minimize();
  bool closed() const { return closed_; }

  // Runs the event loop until the window is hidden or end_event_loop() is called.
  Status run_event_loop();
  void end_event_loop() { loop_ended_ = true; }

  // Renders now when anything shown has changed since the last frame (or `force`).
  Status render(bool force = false);
  double scale() const { return dpi_ / 96.0; }
  UINT dpi() const { return dpi_; }
  // A pixel of the last frame, premultiplied 0xAARRGGBB, in physical pixels.
  std::uint32_t pixel(int x, int y) const;
  Button hovered() const { return hovered_; }
  std::vector<AccessibleItem> accessible_items() const;

 private:
  explicit MainWindow(Options options);
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void changed();
  void update_timer();
  // The worker's close: hides the window once WindowState::may_close allows it, looking again on
  // each frame tick until then.
  void close_when_allowed();
  void redraw(bool force = false);
  void set_hovered(Button button);
  Hit hit_at_client(LPARAM lp) const;
  void resize_for_dpi(UINT dpi, const RECT* suggested);

  std::shared_ptr<GdiplusSession> gdiplus_;  // first in, last out: every GDI+ object below needs it
  WindowState state_;
  std::unique_ptr<Renderer> renderer_;
  std::unique_ptr<LayeredBitmap> bitmap_;
  std::shared_ptr<UiTaskQueue> queue_;
  std::vector<PlacedElement> placed_;
  std::string rendered_key_;
  std::function<void(std::string_view)> diagnostic_;
  HWND hwnd_ = nullptr;
  UINT dpi_ = 96;
  float logical_width_ = kWindowWidth, logical_height_ = kWindowHeight;
  Button hovered_ = Button::None;
  Button pressed_ = Button::None;
  bool tracking_mouse_ = false;
  bool timer_running_ = false;
  bool render_posted_ = false;
  bool closed_ = false;
  bool loop_ended_ = false;
  bool first_frame_done_ = false;  // for the start-up trace
  bool frame_failure_reported_ = false;
  UniqueComPtr<IUnknown> accessible_;
  ComInitialization com_;  // for the accessible object's marshalling
};

}  // namespace kavrel
