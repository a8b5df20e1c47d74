#include "installer/ordered_work.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/internal_error.h"
#include "support/joined_thread.h"
#include "support/monitor.h"

namespace kavrel {
namespace {

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// A job that throws (std::bad_alloc on a hostile package, say) fails like any other, so that the
// in-order thread, which waits for the jobs in flight, learns of it; `scratch_for` (the worker's
// buffer, made with its first job) is called inside for the same reason.
template <class Scratch>
Status run_job(OrderedJob& job, Scratch scratch_for) {
  try {
    return job.run(scratch_for());
  } catch (...) {
    return current_internal_error();
  }
}

struct QueuedJob {
  std::size_t index;
  std::unique_ptr<OrderedJob> job;
};

class WorkRun final : public JobsInFlight {
 public:
  explicit WorkRun(const OrderedWorkOptions& options)
      : window_(std::max<std::size_t>(options.window, 1)), scratch_bytes_(options.scratch_bytes),
        max_threads_(options.threads), threads_now_(options.threads_now) {}

  WorkRun(const WorkRun&) = delete;
  WorkRun& operator=(const WorkRun&) = delete;
  ~WorkRun() { stop(); }

  // The failure of `index` is known; only a lower index can replace it.
  void fail(std::size_t index, Error error) {
    std::lock_guard lock(monitor_);
    record(index, std::move(error));
  }

  bool failed() {
    std::lock_guard lock(monitor_);
    return failure_index_ != kNoFailure;
  }

  void hand_over(std::size_t index, std::unique_ptr<OrderedJob> job) {
    const unsigned allowed = threads_now_ ? std::min(threads_now_(), max_threads_) : max_threads_;
    {
      std::lock_guard lock(monitor_);
      // Woken once half the window is free, not for every job that ends: the jobs still queued keep
      // the threads busy meanwhile, and each wake-up is a thread switch.
      if (in_flight_ >= window_) wait_until_in_flight(window_ / 2);
      // One thread more when every thread there is has a job already: a package of a few entries
      // starts a few (under Wine each thread holds about 1 MiB of its own, whatever its stack).
      if (in_flight_ >= threads_.size() && threads_.size() < allowed) add_thread();
      if (!threads_.empty()) {
        queue(index, std::move(job));
        return;
      }
    }
    if (inline_scratch_.empty()) inline_scratch_.resize(scratch_bytes_);
    Status ran = run_job(*job, [&] { return std::span<std::byte>(inline_scratch_); });
    job.reset();
    if (!ran) fail(index, ran.take_error());
  }

  void drain() override {
    std::lock_guard lock(monitor_);
    wait_until_in_flight(0);
  }

  // Waits for every job, ends the threads, and gives the lowest failure.
  Status finish() {
    stop();
    if (failure_) return std::move(*failure_);
    return success();
  }

 private:
  // With the lock held.
  void add_thread() {
    threads_.reserve(threads_.size() + 1);  // a thread that is started is kept
    Result<JoinedThread> started = start_joined_thread([this] { work(); });
    if (!started) {
      max_threads_ = static_cast<unsigned>(threads_.size());  // go on with the threads there are
      return;
    }
    threads_.push_back(std::move(*started));
  }

  // With the lock held: `job` is queued for a worker.
  void queue(std::size_t index, std::unique_ptr<OrderedJob> job) {
    ++in_flight_;
    queue_.push_back({index, std::move(job)});
    // Only idle workers can be waiting here: one is enough for one job.
    if (idle_workers_ > 0) monitor_.notify_one();
  }

  void record(std::size_t index, Error error) {
    if (index < failure_index_) {
      failure_index_ = index;
      failure_ = std::move(error);
    }
  }

  // With the lock held, on the in-order thread: until at most `count` jobs are in flight.
  void wait_until_in_flight(std::size_t count) {
    while (in_flight_ > count) {
      wake_at_ = count;
      monitor_.wait();
    }
    wake_at_.reset();
  }

  void stop() {
    {
      std::lock_guard lock(monitor_);
      closing_ = true;
      monitor_.notify_all();
    }
    // What a job throws is its failure (run_job): nothing escapes a worker to be read here.
    for (JoinedThread& t : threads_) t.join();
    threads_.clear();
  }

  void work() {
    // Made with the first job, and not cleared: a thread holds only the pages its jobs have used.
    std::unique_ptr<std::byte[]> scratch;
    std::unique_lock lock(monitor_);
    for (;;) {
      while (!closing_ && queue_.empty()) {
        ++idle_workers_;
        monitor_.wait();
        --idle_workers_;
      }
      if (queue_.empty()) return;  // closing, and nothing left to do
      QueuedJob next = std::move(queue_.front());
      queue_.pop_front();
      // A job above a known failure cannot change the result: dropped unrun.
      const bool run = next.index < failure_index_;
      lock.unlock();
      Status ran = run ? run_job(*next.job,
                                 [&] {
                                   if (!scratch) scratch = std::make_unique_for_overwrite<std::byte[]>(scratch_bytes_);
                                   return std::span(scratch.get(), scratch_bytes_);
                                 })
                       : success();
      next.job.reset();
      lock.lock();
      if (!ran) record(next.index, ran.take_error());
      --in_flight_;
      // All, since idle workers wait on the same monitor; they are few when the in-order thread
      // waits, as the queue is seldom empty then.
      if (wake_at_ && in_flight_ <= *wake_at_) monitor_.notify_all();
    }
  }

  const std::size_t window_;
  const std::size_t scratch_bytes_;
  unsigned max_threads_;  // lowered when a thread cannot be started
  const std::function<unsigned()> threads_now_;
  std::vector<JoinedThread> threads_;  // started and joined on the in-order thread
  std::vector<std::byte> inline_scratch_;

  // Notified when a job is queued for an idle worker, when the jobs in flight have fallen to what
  // the in-order thread waits for, and when closing. A system monitor on Windows: a standard
  // condition variable there costs a wineserver round trip for each wake-up and each wait.
  Monitor monitor_;
  std::deque<QueuedJob> queue_;
  std::size_t in_flight_ = 0;      // queued or running
  std::size_t idle_workers_ = 0;   // waiting for a job
  std::optional<std::size_t> wake_at_;  // while the in-order thread waits: the count it waits for
  bool closing_ = false;
  std::size_t failure_index_ = kNoFailure;
  std::optional<Error> failure_;
};

}  // namespace

Status run_ordered(std::size_t count, const OrderedWorkOptions& options, const PrepareItem& prepare) {
  WorkRun run(options);
  for (std::size_t i = 0; i < count && !run.failed(); ++i) {
    Result<std::unique_ptr<OrderedJob>> prepared = prepare(i, run);
    if (!prepared) {
      // Every lower index has been prepared, so only one of their jobs can still come first.
      run.fail(i, prepared.take_error());
      break;
    }
    if (*prepared) run.hand_over(i, std::move(*prepared));
  }
  return run.finish();
}

}  // namespace kavrel
