// A DLL the end-to-end tests plant beside launcher.exe under system names. When any process loads
// it, DllMain writes an empty marker file named after the DLL (for example "gdiplus.dll") into the
// folder named by KAVREL_PLANTED_MARKERS, then refuses to stay loaded.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t folder[MAX_PATH];
  const DWORD folder_length = GetEnvironmentVariableW(L"KAVREL_PLANTED_MARKERS", folder, MAX_PATH);
  wchar_t module[MAX_PATH];
  const DWORD module_length = GetModuleFileNameW(self, module, MAX_PATH);
  if (folder_length == 0 || folder_length >= MAX_PATH || module_length == 0 || module_length >= MAX_PATH)
    return FALSE;
  const wchar_t* name = module;
  for (const wchar_t* p = module; *p; ++p)
    if (*p == L'\\' || *p == L'/') name = p + 1;
  wchar_t marker[2 * MAX_PATH + 2];
  lstrcpyW(marker, folder);
  lstrcatW(marker, L"\\");
  lstrcatW(marker, name);
  HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  // Refused: the loading program goes on (or fails) without this code, the marker tells the test.
  return FALSE;
}
