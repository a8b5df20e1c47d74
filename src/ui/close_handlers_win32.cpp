#include "ui/close_handlers_win32.h"

#include "ui/main_window_win32.h"

namespace kavrel {
void attach_close_handlers(const std::shared_ptr<MainWindow>& window, std::shared_ptr<CloseGate> gate) {
  // The handlers live in the window, so they hold it only weakly.
  std::weak_ptr<MainWindow> weak = window;
  window->close_clicked = [weak, gate] {
    if (!gate->request_close()) return;
    if (auto strong = weak.lock()) strong->hide();
  };
  window->close_requested = [gate] { return gate->request_close(); };
}

void attach_minimize_handler(const std::shared_ptr<MainWindow>& window) {
  std::weak_ptr<MainWindow> weak = window;
  window->minimize_clicked = [weak] {
    if (auto strong = weak.lock()) strong->minimize();
  };
}

}  // namespace kavrel
