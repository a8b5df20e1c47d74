#include "platform/startup_trace.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform/standard_error.h"

namespace kavrel {
namespace {

using PreciseTimeFn = VOID(WINAPI*)(LPFILETIME);

std::uint64_t ticks(const FILETIME& t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// The process's creation time, or 0 when the variable is not set (tracing off).
std::uint64_t trace_origin() {
  if (GetEnvironmentVariableW(L"KAVREL_TRACE_STARTUP", nullptr, 0) == 0 &&
      GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    return 0;
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return ticks(created);
}

std::uint64_t now_ticks() {
  // GetSystemTimePreciseAsFileTime is Windows 8 and later; the plain clock ticks in 10 to 16 ms there.
  static const auto precise = reinterpret_cast<PreciseTimeFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
  FILETIME now{};
  if (precise) {
    precise(&now);
  } else {
    GetSystemTimeAsFileTime(&now);
  }
  return ticks(now);
}

}  // namespace

void trace_startup(const char* step) {
  static const std::uint64_t origin = trace_origin();
  if (origin == 0) return;
  const std::uint64_t now = now_ticks();
  const double ms = now > origin ? static_cast<double>(now - origin) / 10000.0 : 0.0;
  char line[96];
  std::snprintf(line, sizeof line, "startup: %s %.1f", step, ms);
  write_stderr_line(line);
}

}  // namespace kavrel
