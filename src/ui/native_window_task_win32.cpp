/*
 * Brings the window onto the screen: it is centred on the primary monitor, given the instance
 * marker and shown, in that order. A failure to place or show it travels back as a Status, which
 * the task turns into an error dialog and the end of the event loop. A failed marker is only
 * written to standard error, and the window still appears.
 */
#include "ui/native_window_task_win32.h"

#include <windows.h>

#include "platform/error_dialog.h"
#include "support/error_captions.h"
#include "platform/standard_error.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"
#include "ui/layout.h"
#include "ui/main_window_win32.h"

namespace kavrel {
namespace {

constexpr const char* kCannotPlace = "无法定位下载器窗口";

// Places, marks and shows the window; the error is the dialog's message.
Status place_mark_and_show(MainWindow& window, const std::u16string& instance_marker) {
  HWND hwnd = window.hwnd();
  // The handle can be non-null after its native window has been destroyed, hence the second test.
  if (!hwnd || !IsWindow(hwnd)) return Error(format("创建原生窗口失败：{}", "原生窗口不存在"));

  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (!monitor) return Error(kCannotPlace);
  MONITORINFO info{};
  info.cbSize = sizeof(MONITORINFO);  // 40
  if (!GetMonitorInfoW(monitor, &info)) return Error(kCannotPlace);

  RECT outer;
  if (!GetWindowRect(hwnd, &outer)) return Error(kCannotPlace);
  const LONG width = outer.right - outer.left, height = outer.bottom - outer.top;
  if (width == 0 || height == 0) return Error(kCannotPlace);

  const WindowPosition target = centre_in_work_area(
      {info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom}, width, height);
  window.set_outer_position(target.x, target.y);
  // set_outer_position() returns nothing, so the rectangle is read back; a corner even one pixel
  // off the target counts as failure.
  RECT placed;
  if (!GetWindowRect(hwnd, &placed) || placed.left != target.x || placed.top != target.y)
    return Error(kCannotPlace);

  // The marker goes on before the window is visible: a second copy finds only a placed window.
  const std::wstring marker = to_wide(instance_marker);
  // The value must not be null: GetPropW returns null for a property that is absent.
  if (!SetPropW(hwnd, marker.c_str(), reinterpret_cast<HANDLE>(1))) {
    const Error cause = last_os_error();
    write_stderr_line(format("标记下载器窗口失败：{}", cause.text()));
  }

  if (Status shown = window.show(); !shown)
    return Error(format("显示下载器窗口失败：{}", shown.error().text()));
  return success();
}

}  // namespace

void native_window_task(const std::weak_ptr<MainWindow>& window, const std::u16string& instance_marker) {
  // Holding the strong reference keeps the window alive while the dialog is up, so
  // end_event_loop() still has an object.
  std::shared_ptr<MainWindow> strong = window.lock();
  if (!strong) return;
  Status done = place_mark_and_show(*strong, instance_marker);
  if (done) return;
  show_error_dialog(kStartupFailureCaption, done.error());
  strong->end_event_loop();
}

}  // namespace kavrel
