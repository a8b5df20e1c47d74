// DPI awareness and the DPI of a window, with the run-time lookups Windows 7 needs.
#pragma once

#include <windows.h>

namespace kavrel {

// Per-monitor (v2) awareness where the system has it, else the older per-monitor or system-wide
// awareness. Called once before the first window; a call made too late is simply refused.
void enable_dpi_awareness();

// The DPI the window is shown at (96 = 100 %).
UINT window_dpi(HWND hwnd);

}  // namespace kavrel
