#include "installer/ordered_work.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/internal_error.h"

namespace kavrel {
namespace {

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// A job that throws (std::bad_alloc on a hostile package, say) fails like any other: on a worker
// thread the exception would otherwise end the process through std::terminate.
Status run_job(OrderedJob& job, std::span<std::byte> scratch) {
  try {
    return job.run(scratch);
  } catch (const std::exception& e) {
    return internal_error(e);
  } catch (...) {
    return unknown_internal_error();
  }
}

struct QueuedJob {
  std::size_t index;
  std::unique_ptr<OrderedJob> job;
};

class WorkRun final : public JobsInFlight {
 public:
  explicit WorkRun(const OrderedWorkOptions& options)
      : window_(std::max<std::size_t>(options.window, 1)), scratch_bytes_(options.scratch_bytes) {}

  WorkRun(const WorkRun&) = delete;
  WorkRun& operator=(const WorkRun&) = delete;
  ~WorkRun() { stop(); }

  void start(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // go on with the threads there are
      }
    }
    if (threads_.empty()) inline_scratch_.resize(scratch_bytes_);
  }

  // The failure of `index` is known; only a lower index can replace it.
  void fail(std::size_t index, Error error) {
    std::lock_guard lock(mutex_);
    record(index, std::move(error));
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return failure_index_ != kNoFailure;
  }

  void hand_over(std::size_t index, std::unique_ptr<OrderedJob> job) {
    if (threads_.empty()) {
      Status ran = run_job(*job, inline_scratch_);
      job.reset();
      if (!ran) fail(index, ran.take_error());
      return;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return in_flight_ < window_; });
    ++in_flight_;
    queue_.push_back({index, std::move(job)});
    ready_.notify_one();
  }

  void drain() override {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return in_flight_ == 0; });
  }

  // Waits for every job, ends the threads, and gives the lowest failure.
  Status finish() {
    stop();
    if (failure_) return std::move(*failure_);
    return success();
  }

 private:
  void record(std::size_t index, Error error) {
    if (index < failure_index_) {
      failure_index_ = index;
      failure_ = std::move(error);
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  void work() {
    std::vector<std::byte> scratch(scratch_bytes_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing, and nothing left to do
      QueuedJob next = std::move(queue_.front());
      queue_.pop_front();
      // A job above a known failure cannot change the result: dropped unrun.
      const bool run = next.index < failure_index_;
      lock.unlock();
      Status ran = run ? run_job(*next.job, scratch) : success();
      next.job.reset();
      lock.lock();
      if (!ran) record(next.index, ran.take_error());
      --in_flight_;
      room_.notify_all();
    }
  }

  const std::size_t window_;
  const std::size_t scratch_bytes_;
  std::vector<std::thread> threads_;
  std::vector<std::byte> inline_scratch_;

  std::mutex mutex_;
  std::condition_variable ready_;  // a job queued, or closing
  std::condition_variable room_;   // a job finished
  std::deque<QueuedJob> queue_;
  std::size_t in_flight_ = 0;      // queued or running
  bool closing_ = false;
  std::size_t failure_index_ = kNoFailure;
  std::optional<Error> failure_;
};

}  // namespace

Status run_ordered(std::size_t count, const OrderedWorkOptions& options, const PrepareItem& prepare) {
  WorkRun run(options);
  run.start(options.threads);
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
