// Times extract_package on one package, for tools/bench_extract.py.
//
//   bench_extract ZIP WORK_DIR START_PATH
// Extracts ZIP into a staging directory under WORK_DIR, keeps it (its deletion is not part of the
// extraction) and prints "extract_seconds=S", "peak_private_mib=M" and "staging=PATH", one a line.
// Exit status 0, or 1 with the error printed, 2 on bad usage.
#include <windows.h>
#include <psapi.h>

#include <cstdio>

#include "installer/extract_package.h"
#include "platform/wide.h"
#include "support/utf16.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const std::u16string zip = kavrel::from_wide(argv[1]);
  const std::u16string work = kavrel::from_wide(argv[2]);
  const std::string start = kavrel::to_utf8_lossy(kavrel::from_wide(argv[3]));

  LARGE_INTEGER frequency{}, begin{}, end{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&begin);
  auto staged = kavrel::extract_package(zip, work, start);
  QueryPerformanceCounter(&end);
  if (!staged) {
    std::printf("error: %s\n", staged.error().text().c_str());
    return 1;
  }
  const std::string staging = kavrel::to_utf8_lossy(staged->keep());
  staged->close_lock();

  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory);
  std::printf("extract_seconds=%.3f\n", static_cast<double>(end.QuadPart - begin.QuadPart) / frequency.QuadPart);
  std::printf("peak_private_mib=%.1f\n", memory.PeakPagefileUsage / 1048576.0);
  std::printf("peak_working_set_mib=%.1f\n", memory.PeakWorkingSetSize / 1048576.0);
  std::printf("staging=%s\n", staging.c_str());
  return 0;
}
