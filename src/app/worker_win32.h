// The worker thread: runs the worker pipeline on its own 2 MiB stack.
#pragma once

#include <windows.h>

#include <memory>

#include "pipeline/pipeline.h"
#include "platform/handle.h"
#include "support/error.h"
#include "support/start_signal.h"

namespace kavrel {

// Owns the worker thread. Dropping it without join() leaves the thread running to the end of the
// process (a failed startup after the spawn exits around it).
class WorkerThread {
 public:
  WorkerThread() = default;
  explicit WorkerThread(UniqueHandle thread) : thread_(std::move(thread)) {}
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&&) noexcept = default;

  // Waits, without a time limit, for the worker to end.
  void join();

 private:
  UniqueHandle thread_;
};

// Starts the worker with `inputs`; it runs the pipeline with the real stages, the download once
// `download_start` is raised (or the run cancelled). On failure the system error of the thread
// creation.
Result<WorkerThread> spawn_worker(WorkerInputs inputs, std::shared_ptr<const StartSignal> download_start);

}  // namespace kavrel
