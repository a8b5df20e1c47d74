// Drives the launcher from the end-to-end tests: finds its windows and message boxes by the
// folder its executable lies in, reports them as JSON lines, and presses buttons.
//
//   e2e_driver wait-dialog DIR TIMEOUT_MS [--keep] [--icon]
//                                                    a message box: {"caption","text"} and with
//                                                    --icon its "icon"; presses OK unless --keep
//   e2e_driver wait-window DIR TIMEOUT_MS [MARKER]   a visible top-level window other than a box
//   e2e_driver list DIR [MARKER]                     every visible top-level window, one line each
//   e2e_driver send DIR ACTION                       ACTION: close (WM_CLOSE), minimize, restore
//   e2e_driver click DIR X Y                         a left click at client coordinates
//   e2e_driver hover DIR X Y                         the pointer moved to client coordinates
//   e2e_driver move DIR X Y                          the window's top-left corner to screen X, Y
// Exit status 0 when found or done, 3 on time-out, 2 on bad usage.
#include <windows.h>

#include <cstdint>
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

BOOL CALLBACK icon_static(HWND child, LPARAM param) {
  if (class_name(child) == L"Static" && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
    *reinterpret_cast<HWND*>(param) = child;
    return FALSE;
  }
  return TRUE;
}

// The pixels of a w × h bitmap: `draw` paints into a memory DC first.
template <class Draw>
std::vector<std::uint32_t> pixels(int w, int h, Draw draw) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  HDC dc = CreateCompatibleDC(nullptr);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  std::vector<std::uint32_t> out;
  if (bitmap) {
    HGDIOBJ old = SelectObject(dc, bitmap);
    draw(dc, static_cast<std::uint32_t*>(bits));
    GdiFlush();
    const auto* p = static_cast<const std::uint32_t*>(bits);
    for (int i = 0; i < w * h; ++i) out.push_back(p[i] & 0xFFFFFF);
    SelectObject(dc, old);
    DeleteObject(bitmap);
  }
  DeleteDC(dc);
  return out;
}

// Which system icon the box shows: "error", "warning", "information", "question", "none", or
// "unknown". The icon's handle cannot tell: under Wine it belongs to the box's process, where
// another process can neither compare nor draw it. So the icon is read from the screen and
// compared with each system icon drawn here at its size over the same background, while the box is
// on top at that spot (boxes of tests running side by side stand at the same place). The box is
// raised only when something else is on top: a raised box takes a moment to be drawn again, and
// raising it on every try would keep that moment from coming.
std::string box_icon(HWND box) {
  HWND icon = nullptr;
  EnumChildWindows(box, icon_static, reinterpret_cast<LPARAM>(&icon));
  if (!icon || !IsWindowVisible(icon)) return "none";
  const struct {
    LPCWSTR id;
    const char* name;
  } kinds[] = {{IDI_HAND, "error"}, {IDI_EXCLAMATION, "warning"}, {IDI_ASTERISK, "information"},
               {IDI_QUESTION, "question"}};
  for (int attempt = 0; attempt < 100; ++attempt, Sleep(50)) {
    RECT r{};
    GetWindowRect(icon, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    const POINT middle{r.left + w / 2, r.top + h / 2};
    // A static control may let the point through to its box (HTTRANSPARENT): either is this box.
    const auto on_top = [&] {
      const HWND at = WindowFromPoint(middle);
      return at == icon || at == box;
    };
    if (w <= 0 || h <= 0) continue;
    if (!on_top()) {
      SetWindowPos(box, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      continue;
    }
    HDC screen = GetDC(nullptr);
    const auto shown = pixels(w, h, [&](HDC dc, std::uint32_t*) { BitBlt(dc, 0, 0, w, h, screen, r.left, r.top, SRCCOPY); });
    ReleaseDC(nullptr, screen);
    if (shown.empty() || !on_top()) continue;
    for (const auto& kind : kinds) {
      // The corner of every system icon is transparent: it shows the box's background.
      const auto drawn = pixels(w, h, [&](HDC dc, std::uint32_t* bits) {
        for (int i = 0; i < w * h; ++i) bits[i] = shown[0];
        DrawIconEx(dc, 0, 0, LoadIconW(nullptr, kind.id), w, h, 0, nullptr, DI_NORMAL);
      });
      if (drawn == shown) return kind.name;
    }
  }
  return "unknown";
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

int wait_dialog(const std::wstring& dir, DWORD timeout, bool press, bool icon) {
  const DWORD start = GetTickCount();
  do {
    for (HWND box : find(dir, true)) {
      std::wstring text;
      EnumChildWindows(box, longest_static, reinterpret_cast<LPARAM>(&text));
      const std::string shown_icon = icon ? ", \"icon\": \"" + box_icon(box) + "\"" : "";
      std::printf("{\"caption\": %s, \"text\": %s%s}\n", json_string(window_text(box)).c_str(),
                  json_string(text).c_str(), shown_icon.c_str());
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
    bool keep = false, icon = false;
    for (int i = 4; i < argc; ++i) {
      keep = keep || std::wstring(argv[i]) == L"--keep";
      icon = icon || std::wstring(argv[i]) == L"--icon";
    }
    return wait_dialog(dir, static_cast<DWORD>(_wtoi(argv[3])), !keep, icon);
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
