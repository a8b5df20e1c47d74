// A stand-in game for the end-to-end tests: writes the arguments it was started with, one UTF-8
// line each (the program name left out), into args.txt beside itself, then exits.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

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
  std::wstring out_path(self, length);
  out_path.erase(out_path.find_last_of(L"\\/") + 1);
  out_path += L"args.txt";

  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return 1;
  std::string text;
  for (int i = 1; i < count; ++i) text += utf8(argv[i]) + "\n";
  LocalFree(argv);

  // Written under a temporary name and renamed, so a reader never sees half the list.
  const std::wstring partial = out_path + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || written != text.size()) return 1;
  return MoveFileExW(partial.c_str(), out_path.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
