// Shows how FlushFileBuffers reaches the file system under it, for the power-cut test's recording
// file system:
//
//   flush_probe FILE FOLDER
// Creates FILE, writes "flushed" to it, FlushFileBuffers, writes "unflushed", closes it; then opens
// FOLDER (FILE_FLAG_BACKUP_SEMANTICS, write access) and flushes that handle. Prints one line per
// call, "<call> ok" or "<call> error <code>". Exit status 0 when the calls on FILE succeeded,
// 1 otherwise, 2 on bad usage.
#include <windows.h>

#include <cstdio>

namespace {

bool report(const char* call, BOOL ok) {
  if (ok) {
    std::printf("%s ok\n", call);
  } else {
    std::printf("%s error %lu\n", call, GetLastError());
  }
  std::fflush(stdout);
  return ok != 0;
}

bool write_text(HANDLE file, const char* text, DWORD length) {
  DWORD written = 0;
  return WriteFile(file, text, length, &written, nullptr) && written == length;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!report("CreateFile", file != INVALID_HANDLE_VALUE)) return 1;
  bool ok = report("WriteFile", write_text(file, "flushed", 7));
  ok = report("FlushFileBuffers", FlushFileBuffers(file)) && ok;
  ok = report("WriteFile", write_text(file, "unflushed", 9)) && ok;
  ok = report("CloseHandle", CloseHandle(file)) && ok;

  HANDLE folder = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (report("CreateFile(folder)", folder != INVALID_HANDLE_VALUE)) {
    report("FlushFileBuffers(folder)", FlushFileBuffers(folder));
    CloseHandle(folder);
  }
  return ok ? 0 : 1;
}
