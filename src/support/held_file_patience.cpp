/*
 * Tells which failures are worth another try and does the waiting between tries.
 */
#include "support/held_file_patience.h"

#include <algorithm>
#include <thread>

namespace kavrel {
namespace {

class ThreadSleeper final : public PatienceSleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

bool is_held_file_error(std::uint32_t code) {
  constexpr std::uint32_t access_denied = 5, sharing_violation = 32, lock_violation = 33;
  return code == access_denied || code == sharing_violation || code == lock_violation;
}

PatienceSleeper& thread_sleeper() {
  static ThreadSleeper sleeper;
  return sleeper;
}

bool HeldFilePatience::wait() {
  if (waited_ >= budget) return false;
  // The last wait is cut to what is left of the budget; 2000 ms in steps of 100 ms gives 20 waits,
  // then false.
  const std::chrono::milliseconds next = std::min(step, budget - waited_);
  sleeper_.sleep_for(next);
  waited_ += next;
  return true;
}

}  // namespace kavrel
