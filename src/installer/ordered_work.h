// Items handled in order on one thread, with the heavy part of each handed to worker threads, so
// that the result is the one a plain loop over the items would give: the error of the lowest
// failing index. Used by the extraction: names and files are made in central-directory order, the
// entries' data is inflated and written in parallel.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "support/error.h"

namespace kavrel {

// The part of one item that runs on a worker thread. Destroyed on the thread that ran or dropped
// it, outside any lock; a job that is never run (a lower index failed) is only destroyed.
class OrderedJob {
 public:
  virtual ~OrderedJob() = default;
  // `scratch` belongs to the running thread for the call (OrderedWorkOptions::scratch_bytes long).
  virtual Status run(std::span<std::byte> scratch) = 0;
};

// Given to the in-order step of an item.
class JobsInFlight {
 public:
  // Waits until every job handed over so far has finished (or been dropped).
  virtual void drain() = 0;

 protected:
  ~JobsInFlight() = default;
};

struct OrderedWorkOptions {
  unsigned threads = 0;            // worker threads, at most; 0 runs each job on the calling thread at once
  std::size_t window = 1;          // jobs handed over and not yet finished, at most (at least 1)
  std::size_t scratch_bytes = 0;   // per thread
  // The threads allowed for now, asked before each job is handed over (unset: `threads`). Threads
  // are started as the jobs need them, up to that.
  std::function<unsigned()> threads_now;
};

// Returns nothing for an item without a job, or a job, or the item's error.
using PrepareItem = std::function<Result<std::unique_ptr<OrderedJob>>(std::size_t index, JobsInFlight& in_flight)>;

// Calls prepare(0), prepare(1), ... count - 1 on the calling thread, in order, and runs the jobs
// they return on the worker threads. Returns the error of the lowest index whose step or job
// failed, or success. Once a failure is known no later step is called and no job of a higher
// index is started. Returns after every job has finished or been dropped and the threads are gone.
// If threads cannot be started, the work runs with those that could (or on the calling thread).
Status run_ordered(std::size_t count, const OrderedWorkOptions& options, const PrepareItem& prepare);

}  // namespace kavrel
