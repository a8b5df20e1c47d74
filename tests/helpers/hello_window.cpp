// The baseline of the start-up benchmark (tools/bench.py): the smallest GUI program that shows a
// window, titled "Kavrel Bench Hello". It paints its client area once and ends when closed, or by
// itself after 60 seconds so that a benchmark run that lost it leaves nothing behind. With
// KAVREL_TRACE_STARTUP set it traces its entry and its first frame as the launcher does, so the
// benchmark can tell Wine's own start from the window's.
#include <windows.h>

#include "platform/startup_trace.h"

namespace {

constexpr UINT_PTR kGiveUpTimer = 1;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      FillRect(dc, &paint.rcPaint, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      EndPaint(window, &paint);
      return 0;
    }
    case WM_TIMER:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  kavrel::trace_startup("entry");
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.lpszClassName = L"KavrelBenchHello";
  if (!RegisterClassW(&window_class)) return 1;
  HWND window = CreateWindowExW(0, L"KavrelBenchHello", L"Kavrel Bench Hello", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 720, 496, nullptr, nullptr, instance, nullptr);
  if (!window) return 1;
  SetTimer(window, kGiveUpTimer, 60000, nullptr);
  ShowWindow(window, show);
  UpdateWindow(window);
  kavrel::trace_startup("shown");
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
