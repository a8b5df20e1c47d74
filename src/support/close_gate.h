// Closing the window and installing the package exclude each other. The permission to close and
// the cancel flag change together, in one step under one lock, so a close that arrives just as the
// installation starts either cancels it or is refused — never a hidden window with an installation
// running on behind it.
#pragma once

#include <mutex>

#include "support/cancel_flag.h"

namespace kavrel {

class CloseGate {
 public:
  explicit CloseGate(CancelFlag cancel) : cancel_(std::move(cancel)) {}
  CloseGate(const CloseGate&) = delete;
  CloseGate& operator=(const CloseGate&) = delete;

  // The window asks to close: while closing is allowed this sets the cancel flag and says yes.
  bool request_close() {
    std::lock_guard lock(mutex_);
    if (!close_allowed_) return false;
    cancel_->store(true, std::memory_order_relaxed);
    return true;
  }

  // The installation is about to begin: closing is refused from now on. False, and nothing
  // changed, when a close has already cancelled the run.
  bool refuse_close() {
    std::lock_guard lock(mutex_);
    if (cancel_->load(std::memory_order_relaxed)) return false;
    close_allowed_ = false;
    return true;
  }

  void allow_close() {
    std::lock_guard lock(mutex_);
    close_allowed_ = true;
  }

  bool close_allowed() const {
    std::lock_guard lock(mutex_);
    return close_allowed_;
  }

  const CancelFlag& cancel() const { return cancel_; }

 private:
  mutable std::mutex mutex_;
  bool close_allowed_ = true;
  CancelFlag cancel_;
};

}  // namespace kavrel
