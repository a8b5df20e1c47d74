// The monitor on Windows: SRWLOCK and CONDITION_VARIABLE, which Wine implements in the process
// itself (futexes on Linux), without the wineserver.
#include "platform/system_monitor.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "support/monitor.h"

namespace kavrel {
namespace {

class SystemMonitor final : public MonitorCore {
 public:
  void lock() override { AcquireSRWLockExclusive(&lock_); }
  void unlock() override { ReleaseSRWLockExclusive(&lock_); }

  void wait() override { SleepConditionVariableSRW(&condition_, &lock_, INFINITE, 0); }

  bool wait_until(Deadline deadline) override {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Deadline::duration::zero()) return false;
    // Rounded up, so a wait never ends before its deadline; below INFINITE, which never ends.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const DWORD timeout = static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
    SleepConditionVariableSRW(&condition_, &lock_, timeout, 0);
    return true;
  }

  void notify_all() override { WakeAllConditionVariable(&condition_); }
  void notify_one() override { WakeConditionVariable(&condition_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

std::unique_ptr<MonitorCore> make_system_monitor() { return std::make_unique<SystemMonitor>(); }

}  // namespace

void use_system_monitors() { set_monitor_maker(make_system_monitor); }

}  // namespace kavrel
