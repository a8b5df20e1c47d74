// The channel's lock and condition variable on Windows: SRWLOCK and CONDITION_VARIABLE, which
// Wine implements in the process itself (futexes on Linux), without the wineserver.
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "support/monitor.h"

namespace kavrel {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*),
              "both are one pointer, zero-initialised");

PSRWLOCK srw(void*& slot) { return reinterpret_cast<PSRWLOCK>(&slot); }
PCONDITION_VARIABLE condition(void*& slot) { return reinterpret_cast<PCONDITION_VARIABLE>(&slot); }

}  // namespace

void Monitor::lock() { AcquireSRWLockExclusive(srw(lock_)); }
void Monitor::unlock() { ReleaseSRWLockExclusive(srw(lock_)); }

void Monitor::wait() { SleepConditionVariableSRW(condition(condition_), srw(lock_), INFINITE, 0); }

bool Monitor::wait_until(Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Deadline::duration::zero()) return false;
  // Rounded up, so a wait never ends before its deadline; below INFINITE, which never ends.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  const DWORD timeout = static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
  SleepConditionVariableSRW(condition(condition_), srw(lock_), timeout, 0);
  return true;
}

void Monitor::notify_all() { WakeAllConditionVariable(condition(condition_)); }

}  // namespace kavrel
