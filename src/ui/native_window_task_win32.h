// The task that places, marks and shows the window once the event loop runs.
#pragma once

#include <memory>
#include <string>

namespace kavrel {

class MainWindow;

// Centres the window on the primary monitor's work area, sets the instance marker property on it
// and shows it. On failure shows the startup error dialog and then ends the event loop.
void native_window_task(const std::weak_ptr<MainWindow>& window, const std::u16string& instance_marker);

}  // namespace kavrel
