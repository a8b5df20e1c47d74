/*
 * Polls the top-level windows for one with the marker property and raises it; the callback hands
 * its match back through a Search on the caller's stack.
 */
#include "instance/instance_activation_win32.h"

#include <windows.h>

#include "platform/wide.h"

namespace kavrel {
namespace {

constexpr int kSearches = 40;
constexpr DWORD kSearchPauseMs = 50;

struct Search {
  const wchar_t* marker;
  HWND found = nullptr;
};

BOOL CALLBACK visit_window(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  if (!IsWindowVisible(window) || !GetPropW(window, search->marker)) return TRUE;
  search->found = window;
  return FALSE;
}

HWND find_marked_window(const std::wstring& marker) {
  Search search{marker.c_str()};
  // The return value is FALSE also when the callback stops at a match, so only `found` tells the
  // outcome.
  EnumWindows(visit_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

void activate_running_instance(const std::u16string& instance_marker) {
  const std::wstring marker = to_wide(instance_marker);
  for (int search = 0; search < kSearches; ++search) {
    if (HWND target = find_marked_window(marker)) {
      // Only when minimised, as SW_RESTORE would also shrink a maximised window.
      if (IsIconic(target)) ShowWindow(target, SW_RESTORE);
      SetForegroundWindow(target);
      return;
    }
    // The running copy may not have shown its window yet.
    Sleep(kSearchPauseMs);
  }
}

}  // namespace kavrel
