// Drives the launcher from the end-to-end tests: finds its windows and message boxes by the
// folder its executable lies in, reports them as JSON lines, and presses buttons.
//
//   e2e_driver wait-dialog DIR TIMEOUT_MS [--keep]   a message box: {"caption","text"}; presses OK
//   e2e_driver wait-window DIR TIMEOUT_MS [MARKER]   a visible top-level window other than a box
//   e2e_driver list DIR [MARKER]                     every visible top-level window, one line each
//   e2e_driver send DIR ACTION                       ACTION: close (WM_CLOSE), minimize, restore
//   e2e_driver click DIR X Y                         a left click at client coordinates
//   e2e_driver hover DIR X Y                         the pointer moved to client coordinates
//   e2e_driver move DIR X Y                          the window's top-left corner to screen X, Y
// Exit status 0 when found or done, 3 on time-out, 2 on bad usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string json_string(const std::wstring& w) {
  std::string out = "\"";
  for (char c : utf8(w)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

std::wstring process_image(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  wchar_t buffer[4096];
  DWORD size = 4096;
  std::wstring path;
  if (QueryFullProcessImageNameW(process, 0, buffer, &size)) path.assign(buffer, size);
  CloseHandle(process);
  return path;
}

// Whether the window belongs to a process whose executable lies directly in `dir`.
bool owned_by_dir(HWND hwnd, const std::wstring& dir) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  std::wstring image = lower(process_image(pid));
  std::wstring folder = lower(dir);
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  const auto cut = image.find_last_of(L"\\/");
  return cut != std::wstring::npos && image.substr(0, cut) == folder;
}

std::wstring window_text(HWND hwnd) {
  const int len = GetWindowTextLengthW(hwnd);
  std::wstring s(len + 1, L'\0');
  GetWindowTextW(hwnd, s.data(), len + 1);
  s.resize(wcslen(s.c_str()));
  return s;
}

std::wstring class_name(HWND hwnd) {
  wchar_t buffer[256] = {};
  GetClassNameW(hwnd, buffer, 256);
  return buffer;
}

struct Found {
  std::wstring dir;
  bool dialogs = false;
  std::vector<HWND> windows;
};

BOOL CALLBACK collect(HWND hwnd, LPARAM param) {
  auto* found = reinterpret_cast<Found*>(param);
  if (!IsWindowVisible(hwnd) || !owned_by_dir(hwnd, found->dir)) return TRUE;
  const bool is_dialog = class_name(hwnd) == L"#32770";
  if (is_dialog == found->dialogs) found->windows.push_back(hwnd);
  return TRUE;
}

std::vector<HWND> find(const std::wstring& dir, bool dialogs) {
  Found found{dir, dialogs, {}};
  EnumWindows(collect, reinterpret_cast<LPARAM>(&found));
  return found.windows;
}

BOOL CALLBACK longest_static(HWND child, LPARAM param) {
  auto* best = reinterpret_cast<std::wstring*>(param);
  if (class_name(child) == L"Static") {
    std::wstring text = window_text(child);
    if (text.size() > best->size()) *best = text;
  }
  return TRUE;
}

void print_window(HWND hwnd, const wchar_t* marker) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  RECT c{};
  GetClientRect(hwnd, &c);
  std::printf("{\"hwnd\": %lu, \"class\": %s, \"title\": %s, \"rect\": [%ld, %ld, %ld, %ld], "
              "\"client\": [%ld, %ld], \"iconic\": %s, \"foreground\": %s",
              static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(hwnd)),
              json_string(class_name(hwnd)).c_str(), json_string(window_text(hwnd)).c_str(), r.left,
              r.top, r.right, r.bottom, c.right, c.bottom, IsIconic(hwnd) ? "true" : "false",
              GetForegroundWindow() == hwnd ? "true" : "false");
  if (marker) std::printf(", \"marker\": %s", GetPropW(hwnd, marker) ? "true" : "false");
  std::printf("}\n");
  std::fflush(stdout);
}

HWND first_window(const std::wstring& dir) {
  auto windows = find(dir, false);
  return windows.empty() ? nullptr : windows.front();
}

int wait_dialog(const std::wstring& dir, DWORD timeout, bool press) {
  const DWORD start = GetTickCount();
  do {
    for (HWND box : find(dir, true)) {
      std::wstring text;
      EnumChildWindows(box, longest_static, reinterpret_cast<LPARAM>(&text));
      std::printf("{\"caption\": %s, \"text\": %s}\n", json_string(window_text(box)).c_str(),
                  json_string(text).c_str());
      std::fflush(stdout);
      // The command goes to the box itself (a button click only works on the active window), and
      // again until the box is gone, in case it came before the box's own message loop took over.
      if (press) {
        for (int i = 0; i < 100 && IsWindow(box) && IsWindowVisible(box); ++i) {
          if (i % 10 == 0) PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
          Sleep(50);
        }
      }
      return 0;
    }
    Sleep(50);
  } while (GetTickCount() - start < timeout);
  return 3;
}

int wait_window(const std::wstring& dir, DWORD timeout, const wchar_t* marker) {
  const DWORD start = GetTickCount();
  do {
    if (HWND hwnd = first_window(dir)) {
      print_window(hwnd, marker);
      return 0;
    }
    Sleep(50);
  } while (GetTickCount() - start < timeout);
  return 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring command = argv[1];
  const std::wstring dir = argv[2];
  if (command == L"wait-dialog" && argc >= 4) {
    const bool keep = argc >= 5 && std::wstring(argv[4]) == L"--keep";
    return wait_dialog(dir, static_cast<DWORD>(_wtoi(argv[3])), !keep);
  }
  if (command == L"wait-window" && argc >= 4)
    return wait_window(dir, static_cast<DWORD>(_wtoi(argv[3])), argc >= 5 ? argv[4] : nullptr);
  if (command == L"list") {
    for (HWND hwnd : find(dir, false)) print_window(hwnd, argc >= 4 ? argv[3] : nullptr);
    for (HWND hwnd : find(dir, true)) print_window(hwnd, nullptr);
    return 0;
  }
  HWND target = first_window(dir);
  if (command == L"send" && argc >= 4) {
    if (!target) return 3;
    const std::wstring action = argv[3];
    if (action == L"close") PostMessageW(target, WM_CLOSE, 0, 0);
    else if (action == L"minimize") ShowWindow(target, SW_MINIMIZE);
    else if (action == L"restore") ShowWindow(target, SW_RESTORE);
    else return 2;
    return 0;
  }
  if (command == L"move" && argc >= 5) {
    if (!target) return 3;
    return SetWindowPos(target, nullptr, _wtoi(argv[3]), _wtoi(argv[4]), 0, 0,
                        SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE) ? 0 : 1;
  }
  if ((command == L"click" || command == L"hover") && argc >= 5) {
    if (!target) return 3;
    const LPARAM at = MAKELPARAM(_wtoi(argv[3]), _wtoi(argv[4]));
    SendMessageW(target, WM_MOUSEMOVE, 0, at);
    if (command == L"click") {
      SendMessageW(target, WM_LBUTTONDOWN, MK_LBUTTON, at);
      SendMessageW(target, WM_LBUTTONUP, 0, at);
    }
    return 0;
  }
  return 2;
}
