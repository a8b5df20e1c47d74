// A lock with one condition variable: what the one-slot channel, the body pipe and the segmented
// transfer wait with.
//
// The portable library owns the interface and a standard-library implementation. The Windows
// entries install the system's slim lock and condition variable instead (platform/system_monitor.h):
// with the posix thread model, std::condition_variable runs on winpthreads' semaphores, and every
// wake-up makes the waking thread wait until the woken one has run, which under Wine is a round
// trip through the wineserver each time: about 0.7 ms per message handed over, slower than the
// network it carries.
#pragma once

#include <chrono>
#include <memory>

namespace kavrel {

// One implementation of the lock and its condition variable.
class MonitorCore {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  virtual ~MonitorCore() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
  // With the lock held: releases it while waiting and holds it again on return. Either may return
  // without a notification, so callers wait in a loop over their condition.
  virtual void wait() = 0;
  // The same until `deadline`; false, without waiting, once the deadline has passed.
  virtual bool wait_until(Deadline deadline) = 0;
  virtual void notify_all() = 0;
  // Wakes one waiter: for when any thread that may be waiting can take what was notified.
  virtual void notify_one() = 0;
};

using MonitorMaker = std::unique_ptr<MonitorCore> (*)();

// Every Monitor constructed afterwards takes its core from `maker` (null: the standard library's).
// Called at the start of a program, before any thread that waits; a monitor keeps the core it was
// made with.
void set_monitor_maker(MonitorMaker maker);

class Monitor {
 public:
  using Deadline = MonitorCore::Deadline;

  Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Lockable, so std::unique_lock and std::lock_guard hold it.
  void lock() { core_->lock(); }
  void unlock() { core_->unlock(); }

  void wait() { core_->wait(); }
  bool wait_until(Deadline deadline) { return core_->wait_until(deadline); }
  void notify_all() { core_->notify_all(); }
  void notify_one() { core_->notify_one(); }

 private:
  std::unique_ptr<MonitorCore> core_;
};

}  // namespace kavrel
