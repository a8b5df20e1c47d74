// A lock with one condition variable: what the one-slot channel waits with.
//
// Natively it is the standard library's pair. The Windows build (KAVREL_SYSTEM_MONITOR) takes the
// system's slim lock and condition variable instead (platform/monitor.cpp): with the posix
// thread model, std::condition_variable runs on winpthreads' semaphores, and every wake-up makes
// the waking thread wait until the woken one has run, which under Wine is a round trip through the
// wineserver each time: about 0.7 ms per message handed over, slower than the network it carries.
#pragma once

#include <chrono>

#if !KAVREL_SYSTEM_MONITOR
#include <condition_variable>
#include <mutex>
#endif

namespace kavrel {

class Monitor {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  Monitor() = default;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Lockable, so std::unique_lock and std::lock_guard hold it.
  void lock();
  void unlock();

  // With the lock held: releases it while waiting and holds it again on return. Either may return
  // without a notification, so callers wait in a loop over their condition.
  void wait();
  // The same until `deadline`; false, without waiting, once the deadline has passed.
  bool wait_until(Deadline deadline);
  void notify_all();

 private:
#if KAVREL_SYSTEM_MONITOR
  void* lock_ = nullptr;       // an SRWLOCK, zero when unlocked
  void* condition_ = nullptr;  // a CONDITION_VARIABLE, zero when nobody waits
#else
  std::mutex mutex_;
  std::condition_variable condition_;
#endif
};

#if !KAVREL_SYSTEM_MONITOR
inline void Monitor::lock() { mutex_.lock(); }
inline void Monitor::unlock() { mutex_.unlock(); }

inline void Monitor::wait() {
  std::unique_lock held(mutex_, std::adopt_lock);
  condition_.wait(held);
  held.release();
}

inline bool Monitor::wait_until(Deadline deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return false;
  std::unique_lock held(mutex_, std::adopt_lock);
  condition_.wait_until(held, deadline);
  held.release();
  return true;
}

inline void Monitor::notify_all() { condition_.notify_all(); }
#endif

}  // namespace kavrel
