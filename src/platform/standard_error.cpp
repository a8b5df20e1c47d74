/*
 * Sends lines to the process's standard error. The first write_stderr_line finds the target, which
 * then stays the same for the life of the process; calls take one mutex, so lines from different
 * threads do not mix.
 */
#include "platform/standard_error.h"

#include <windows.h>

#include <mutex>
#include <string>

#include "platform/wide.h"

namespace kavrel {
namespace {

struct StderrTarget {
  HANDLE handle = nullptr;
  bool console = false;
};

// GetConsoleMode succeeds only for console handles, which tells them from files and pipes.
bool is_console(HANDLE h) {
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

StderrTarget find_target() {
  StderrTarget t;
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  // A GUI process may have no handle here, or a stale one, whose file type is unknown.
  if (h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN) {
    t.handle = h;
    t.console = is_console(h);
    return t;
  }
  // Started from a console without redirection: write to the parent's console.
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      t.handle = h;
      t.console = true;
    }
  }
  return t;
}

std::mutex g_mutex;

}  // namespace

bool write_line_to(void* handle, bool console, std::string_view line) {
  std::string text(line);
  text += '\n';
  if (console) {
    const std::wstring wide = utf8_to_wide(text);
    DWORD written = 0;
    return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    // A pipe may take only part of the bytes, hence the loop; a write of zero bytes counts as
    // failure, or the loop might not end.
    if (!WriteFile(handle, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) return false;
    p += written;
    left -= written;
  }
  return true;
}

void write_stderr_line(std::string_view line) {
  std::lock_guard lock(g_mutex);
  static const StderrTarget target = find_target();
  if (target.handle) write_line_to(target.handle, target.console, line);
}

}  // namespace kavrel
