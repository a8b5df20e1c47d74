// Ends a wait that a fault would make endless, so that the test fails with its own message within
// seconds instead of hanging until CTest's timeout: unless disarmed within `patience`, it calls
// `rescue` (which must end the wait, by setting the cancel flag the wait looks at for instance).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kavrel::test {

// Far longer than any of the waits watched takes when the code is right.
inline constexpr std::chrono::seconds kWatchdogPatience{5};

class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds patience, std::function<void()> rescue)
      : thread_([this, patience, rescue = std::move(rescue)] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, patience, [this] { return disarmed_; })) return;
          fired_ = true;
          lock.unlock();
          rescue();
        }) {}
  explicit Watchdog(std::function<void()> rescue) : Watchdog(kWatchdogPatience, std::move(rescue)) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { disarm(); }

  // Ends the watch; true when the watchdog had to rescue the wait.
  bool disarm() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: it starts once the members it uses are there
};

}  // namespace kavrel::test
