// The demo's game: a small window that says it runs and with which arguments the launcher started
// it, and how many of its data files it found beside itself. It stays open until it is closed.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

constexpr wchar_t kClassName[] = L"KavrelDemoGame";
constexpr wchar_t kTitle[] = L"Kavrel Demo Game";

// Filled once in wWinMain before the window is created and only read by WM_PAINT afterwards, so
// repainting repeats no file search.
std::wstring g_text;

// What the window shows: a heading, the arguments one per line, and the data files found.
std::wstring describe_run() {
  std::wstring text = L"演示游戏正在运行\r\nThe demo game is running.\r\n\r\n";
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  // The count includes the program name, so a count of 3 prints as 2, and the loop below starts at
  // index 1 to match.
  text += L"参数 / Arguments (" + std::to_wstring(count > 0 ? count - 1 : 0) + L"):\r\n";
  for (int i = 1; argv && i < count; ++i) text += L"  [" + std::to_wstring(i) + L"] " + argv[i] + L"\r\n";
  // The array and its strings are one block, so a single call frees both; the texts were already
  // copied into `text`.
  if (argv) LocalFree(argv);

  wchar_t self[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  // A result equal to the buffer size means the path was cut off. The data file line is then left
  // out, as it is when the call fails.
  if (length > 0 && length < MAX_PATH * 4) {
    std::wstring pattern(self, length);
    pattern.erase(pattern.find_last_of(L"\\/") + 1);
    pattern += L"data\\*";
    WIN32_FIND_DATAW found;
    int files = 0;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    // Without a data folder the search fails, and the window reports 0 files.
    if (search != INVALID_HANDLE_VALUE) {
      do {
        // The pattern also matches "." and "..", which are directories and so are not counted;
        // subfolders are not searched.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++files;
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    text += L"\r\n数据文件 / Data files: " + std::to_wstring(files) + L"\r\n";
  }
  return text;
}

int CALLBACK note_family(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  // Zero stops the enumeration, since one match is enough to prove the face is installed.
  return 0;
}

// The first installed of the Chinese UI fonts: Windows has YaHei, Wine on Linux the WenQuanYi fonts.
const wchar_t* chinese_face(HDC dc) {
  for (const wchar_t* face : {L"Microsoft YaHei", L"WenQuanYi Micro Hei", L"WenQuanYi Zen Hei"}) {
    LOGFONTW query{};
    query.lfCharSet = DEFAULT_CHARSET;
    lstrcpynW(query.lfFaceName, face, LF_FACESIZE);
    bool found = false;
    EnumFontFamiliesExW(dc, &query, note_family, reinterpret_cast<LPARAM>(&found), 0);
    if (found) return face;
  }
  return L"Microsoft YaHei";
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT client;
      GetClientRect(hwnd, &client);
      HBRUSH background = CreateSolidBrush(RGB(18, 24, 38));
      FillRect(dc, &client, background);
      DeleteObject(background);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, RGB(255, 200, 120));
      InflateRect(&client, -24, -24);
      // A negative height asks for a character height of 18 units, without the internal leading
      // that a positive cell height includes.
      HFONT font = CreateFontW(-18, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, chinese_face(dc));
      HGDIOBJ old = SelectObject(dc, font);
      DrawTextW(dc, g_text.c_str(), -1, &client, DT_LEFT | DT_TOP | DT_WORDBREAK);
      // A font must not be deleted while it is selected into a device context, so the previous one
      // goes back first.
      SelectObject(dc, old);
      DeleteObject(font);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  g_text = describe_run();
  WNDCLASSW wc{};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kClassName;
  if (!RegisterClassW(&wc)) return 1;
  HWND hwnd = CreateWindowExW(0, kClassName, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 640, 400,
                              nullptr, nullptr, instance, nullptr);
  if (!hwnd) return 1;
  ShowWindow(hwnd, show);
  UpdateWindow(hwnd);
  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 on an error; the comparison ends the loop for both.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
