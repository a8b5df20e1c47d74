// The window's handlers for closing and minimising, attached once at startup.
#pragma once

#include <memory>

#include "support/close_gate.h"

namespace kavrel {

class MainWindow;

// Both roads to closing, the close button and the system's request: while the gate allows closing
// they set its cancel flag and hide the window; otherwise the request is refused.
void attach_close_handlers(const std::shared_ptr<MainWindow>& window, std::shared_ptr<CloseGate> gate);

// The minimise button minimises the native window.
void attach_minimize_handler(const std::shared_ptr<MainWindow>& window);

}  // namespace kavrel
