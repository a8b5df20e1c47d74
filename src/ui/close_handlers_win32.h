// The window's handlers for closing and minimising, attached once at startup.
#pragma once

#include <atomic>
#include <memory>

namespace kavrel {

class MainWindow;

struct CloseFlags {
  std::shared_ptr<std::atomic<bool>> close_allowed;  // false while the package is installed
  std::shared_ptr<std::atomic<bool>> cancel;         // set once the window closes
};

// Both roads to closing, the close button and the system's request: while closing is allowed they
// set the cancel flag and hide the window; otherwise the request is refused.
void attach_close_handlers(const std::shared_ptr<MainWindow>& window, CloseFlags flags);

// The minimise button minimises the native window.
void attach_minimize_handler(const std::shared_ptr<MainWindow>& window);

}  // namespace kavrel
