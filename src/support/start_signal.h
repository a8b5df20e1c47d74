// A one-way signal between threads, raised once: the worker's download waits for the window's
// first frame with it, so that the network libraries and connections it sets up do not compete
// with the window for the loader and the processor while the launcher starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/cancel_flag.h"

namespace kavrel {

class StartSignal {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }

  // True once the signal is raised; false as soon as `cancel` is seen set, which is looked at every
  // 100 ms.
  bool wait(const CancelFlag& cancel) const {
    std::unique_lock lock(mutex_);
    while (!raised_) {
      if (is_cancelled(cancel)) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool raised_ = false;
};

}  // namespace kavrel
