// A stand-in game for the end-to-end tests: writes the show command it was started with into
// show.txt beside itself ("show=N", the STARTUPINFO's wShowWindow, or "show=none" when dwFlags lacks
// STARTF_USESHOWWINDOW), then the arguments, one UTF-8 line each (the program name left out), into
// args.txt, and exits. args.txt comes last: once it is there, both are complete.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

// Written under a temporary name and renamed, so a reader never sees half the text.
bool write_whole(const std::wstring& path, const std::string& text) {
  const std::wstring partial = path + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || written != text.size()) return false;
  return MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

std::string utf8(const wchar_t* w) {
  const int length = lstrlenW(w);
  if (length == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, length, nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, length, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t self[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) return 1;
  std::wstring dir(self, length);
  dir.erase(dir.find_last_of(L"\\/") + 1);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  const std::string show = (startup.dwFlags & STARTF_USESHOWWINDOW) ? std::to_string(startup.wShowWindow) : "none";
  if (!write_whole(dir + L"show.txt", "show=" + show + "\n")) return 1;

  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return 1;
  std::string text;
  for (int i = 1; i < count; ++i) text += utf8(argv[i]) + "\n";
  LocalFree(argv);

  return write_whole(dir + L"args.txt", text) ? 0 : 1;
}
