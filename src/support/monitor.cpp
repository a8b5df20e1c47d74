/*
 * Provides the default lock core, built on std::mutex and std::condition_variable, and gives each
 * new Monitor its core through one process-wide maker pointer.
 */
#include "support/monitor.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kavrel {
namespace {

class StandardMonitor final : public MonitorCore {
 public:
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }

  void wait() override {
    // Adopts the mutex the caller has already locked; release() then drops ownership without
    // unlocking, so the caller still holds it on return.
    std::unique_lock held(mutex_, std::adopt_lock);
    condition_.wait(held);
    held.release();
  }

  bool wait_until(Deadline deadline) override {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock held(mutex_, std::adopt_lock);
    condition_.wait_until(held, deadline);
    held.release();
    // True even after a timeout: the caller rechecks its condition, and its next call returns
    // false.
    return true;
  }

  void notify_all() override { condition_.notify_all(); }
  void notify_one() override { condition_.notify_one(); }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
};

std::atomic<MonitorMaker> installed_maker{nullptr};

}  // namespace

void set_monitor_maker(MonitorMaker maker) { installed_maker.store(maker); }

Monitor::Monitor() {
  const MonitorMaker maker = installed_maker.load();
  core_ = maker ? maker() : std::make_unique<StandardMonitor>();
}

}  // namespace kavrel
