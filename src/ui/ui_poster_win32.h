// The event loop's task queue: any thread hands over a task, the UI thread runs them in order.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "support/error.h"
#include "ui/ui_bridge.h"

namespace kavrel {

class UiTaskQueue {
 public:
  using Task = std::function<void()>;

  // Wakes the UI thread by posting `wake_message` to `target` (its window).
  UiTaskQueue(HWND target, UINT wake_message) : target_(target), wake_message_(wake_message) {}

  // Callable from any thread; never waits for the UI thread. One wake-up message covers every
  // task queued before the UI thread gets to it, so the thread's message queue cannot fill up.
  // After close() the task is released at once and an error is returned.
  Status post(Task task);

  // UI thread, on the wake-up message: runs the queued tasks one at a time in posting order for as
  // long as `keep_going` says so. Re-entrant: a task that runs a modal loop lets later tasks run.
  void run_pending(const std::function<bool()>& keep_going);

  // Releases what is still queued; later posts are discarded.
  void close();

 private:
  std::mutex mutex_;
  std::deque<Task> tasks_;
  bool wake_pending_ = false;
  bool closed_ = false;
  HWND target_;
  UINT wake_message_;
};

// The poster of the window's UiBridge: each update carries its own copy of `apply` (the window's,
// holding only a weak handle to it, so that an update for a window that is gone does nothing) and
// is applied on the UI thread.
UiBridge::Poster make_ui_poster(std::shared_ptr<UiTaskQueue> queue, std::function<void(const UiUpdate&)> apply);

}  // namespace kavrel
