// The worker thread: what it is handed and the owner that joins it.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "platform/handle.h"
#include "support/error.h"
#include "ui/ui_bridge.h"

namespace kavrel {

struct WorkerInputs {
  std::u16string launcher_dir, cache_dir;
  std::vector<std::u16string> launch_args;
  std::shared_ptr<const GameInfo> game;
  UiBridge bridge;
  std::shared_ptr<std::atomic<bool>> close_allowed, cancel;
};

// Owns a running worker thread. join() waits without a time limit; a thread still joinable when
// its owner ends is joined then.
class WorkerThread {
 public:
  WorkerThread() = default;
  explicit WorkerThread(UniqueHandle thread) : thread_(std::move(thread)) {}
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  ~WorkerThread() { join(); }

  bool joinable() const { return thread_.valid(); }
  void join();
  // Lets the thread run on unowned; it ends with the process.
  void detach() { thread_.reset(); }

 private:
  UniqueHandle thread_;
};

// Starts the worker on a thread with a 2 MiB stack. Fails with "failed to spawn thread" and the
// system error.
Result<WorkerThread> spawn_worker(WorkerInputs inputs);

}  // namespace kavrel
