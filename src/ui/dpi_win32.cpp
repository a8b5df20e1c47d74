#include "ui/dpi_win32.h"

#include "platform/handle.h"
#include "platform/system_library.h"
#include "support/scope_exit.h"

namespace kavrel {
namespace {

using SetContextFn = BOOL(WINAPI*)(HANDLE);
using SetAwarenessFn = HRESULT(WINAPI*)(int);
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);

// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 and PROCESS_PER_MONITOR_DPI_AWARE.
const HANDLE kPerMonitorV2 = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
constexpr int kProcessPerMonitorAware = 2;

}  // namespace

void enable_dpi_awareness() {
  if (auto set_context = find_export<SetContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
    if (set_context(kPerMonitorV2) || GetLastError() == ERROR_ACCESS_DENIED) return;  // or set already
  }
  // shcore is absent before Windows 8.1: a plain LoadLibrary would then search the launcher's folder.
  if (Result<UniqueModule> shcore = load_system_library(L"shcore.dll")) {
    auto set_awareness = module_export<SetAwarenessFn>(*shcore, "SetProcessDpiAwareness");
    const bool done = set_awareness && SUCCEEDED(set_awareness(kProcessPerMonitorAware));
    // shcore stays loaded: the awareness it set belongs to the process.
    shcore->release();
    if (done) return;
  }
  SetProcessDPIAware();
}

UINT window_dpi(HWND hwnd) {
  static const auto get_dpi = find_export<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  if (get_dpi) {
    if (const UINT dpi = get_dpi(hwnd)) return dpi;
  }
  // Windows 8.1 and early Windows 10: the DPI of the window's monitor (MDT_EFFECTIVE_DPI, 0);
  // the device context would report the system DPI instead.
  static const GetDpiForMonitorFn get_monitor_dpi = [] {
    Result<UniqueModule> shcore = load_system_library(L"shcore.dll");
    if (!shcore) return GetDpiForMonitorFn{};
    const auto found = module_export<GetDpiForMonitorFn>(*shcore, "GetDpiForMonitor");
    shcore->release();  // kept for the life of the process, with the function looked up in it
    return found;
  }();
  if (get_monitor_dpi) {
    UINT x = 0, y = 0;
    if (SUCCEEDED(get_monitor_dpi(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), 0, &x, &y)) && x > 0) return x;
  }
  HDC dc = GetDC(hwnd);
  if (!dc) return 96;
  ScopeExit release_dc([&] { ReleaseDC(hwnd, dc); });
  const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

}  // namespace kavrel
