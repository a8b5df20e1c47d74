#include "ui/close_handlers_win32.h"

#include "ui/main_window_win32.h"

namespace kavrel {
namespace {

// Whether the window may close now; a yes sets the cancel flag first.
bool consent_to_close(const CloseFlags& flags) {
  if (!flags.close_allowed->load()) return false;
  flags.cancel->store(true);
  return true;
}

}  // namespace

void attach_close_handlers(const std::shared_ptr<MainWindow>& window, CloseFlags flags) {
  // The handlers live in the window, so they hold it only weakly.
  std::weak_ptr<MainWindow> weak = window;
  window->close_clicked = [weak, flags] {
    if (!consent_to_close(flags)) return;
    if (auto strong = weak.lock()) strong->hide();
  };
  window->close_requested = [flags] { return consent_to_close(flags); };
}

void attach_minimize_handler(const std::shared_ptr<MainWindow>& window) {
  std::weak_ptr<MainWindow> weak = window;
  window->minimize_clicked = [weak] {
    if (auto strong = weak.lock()) strong->minimize();
  };
}

}  // namespace kavrel
