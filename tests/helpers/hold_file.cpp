// Holds a file open without sharing, as another program might hold the launcher's lock file.
//
//   hold_file PATH [TIMEOUT_MS]
// Opens (creating when missing) PATH with share mode 0 (a folder: sharing reading and writing, not
// deletion), prints "held" and keeps it open until a line
// arrives on standard input or TIMEOUT_MS (default 60000) passes. Exit status 0, or 1 with the
// Windows error printed when the file cannot be opened, 2 on bad usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

DWORD WINAPI read_line(LPVOID) {
  char line[256];
  std::fgets(line, sizeof line, stdin);  // end of input counts as a line
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const DWORD timeout = argc >= 3 ? static_cast<DWORD>(_wtoi(argv[2])) : 60000;
  // A folder is held as a scanner or a shell window holds one: others may read and write, not
  // delete or rename it.
  const DWORD attributes = GetFileAttributesW(argv[1]);
  const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  HANDLE file = folder ? CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                       : CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("error %lu\n", GetLastError());
    std::fflush(stdout);
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  HANDLE reader = CreateThread(nullptr, 0, read_line, nullptr, 0, nullptr);
  if (reader) {
    WaitForSingleObject(reader, timeout);
    CloseHandle(reader);
  } else {
    Sleep(timeout);
  }
  CloseHandle(file);
  return 0;
}
