#include "platform/flush_file.h"

#ifdef KAVREL_BENCH_SWITCHES
#include <cstdlib>
#endif

namespace kavrel {

BOOL WINAPI flush_file(HANDLE file) {
#ifdef KAVREL_BENCH_SWITCHES
  static const bool skipped = std::getenv("KAVREL_BENCH_NO_FLUSH") != nullptr;
  if (skipped) return TRUE;
#endif
  return FlushFileBuffers(file);
}

}  // namespace kavrel
