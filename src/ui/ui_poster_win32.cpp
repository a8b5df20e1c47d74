#include "ui/ui_poster_win32.h"

#include <utility>

#include "platform/system_error.h"

namespace kavrel {

Status UiTaskQueue::post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      task = nullptr;  // released here, outside the UI thread's reach
      return Error("下载器窗口已关闭");
    }
    tasks_.push_back(std::move(task));
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake && !PostMessageW(target_, wake_message_, 0, 0)) {
    const Error error = last_os_error();
    std::lock_guard lock(mutex_);
    wake_pending_ = false;  // the next post tries again
    return error;
  }
  return success();
}

void UiTaskQueue::run_pending(const std::function<bool()>& keep_going) {
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;  // tasks posted from now on send a new wake-up
  }
  while (keep_going()) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void UiTaskQueue::close() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
}

UiBridge::Poster make_ui_poster(std::shared_ptr<UiTaskQueue> queue, std::function<void(const UiUpdate&)> apply) {
  return [queue = std::move(queue), apply = std::move(apply)](UiUpdate update) {
    // The result is not examined: an update the event loop no longer takes is simply lost.
    (void)queue->post([apply, update = std::move(update)] { apply(update); });
  };
}

}  // namespace kavrel
