#include "installer/ordered_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavrel {
namespace {

// A flag jobs can wait for, so that a test decides which of two jobs finishes first.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class FunctionJob final : public OrderedJob {
 public:
  explicit FunctionJob(std::function<Status()> body, std::atomic<int>* alive = nullptr)
      : body_(std::move(body)), alive_(alive) {
    if (alive_) ++*alive_;
  }
  ~FunctionJob() override {
    if (alive_) --*alive_;
  }
  Status run(std::span<std::byte> scratch) override {
    EXPECT_EQ(scratch.size(), 64u);
    return body_();
  }

 private:
  std::function<Status()> body_;
  std::atomic<int>* alive_;
};

Result<std::unique_ptr<OrderedJob>> job(std::function<Status()> body, std::atomic<int>* alive = nullptr) {
  return std::unique_ptr<OrderedJob>(std::make_unique<FunctionJob>(std::move(body), alive));
}

Error failure(std::size_t i) { return Error("item " + std::to_string(i)); }

std::string outcome(const Status& s) { return s ? "ok" : s.error().text(); }

TEST(OrderedWork, TheLowestFailingIndexIsReportedWhateverFinishesFirst) {
  // Each case: which items fail in their in-order step, which fail in their job; the expected report.
  struct Case {
    std::set<std::size_t> step_fails, job_fails;
    const char* expected;
  } cases[] = {
      {{}, {}, "ok"},
      {{}, {7}, "item 7"},
      {{7}, {}, "item 7"},
      {{9}, {3}, "item 3"},
      {{3}, {9}, "item 3"},
      {{}, {2, 5, 11}, "item 2"},
      {{0}, {}, "item 0"},
      {{}, {19}, "item 19"},
  };
  for (unsigned threads : {0u, 1u, 4u}) {
    for (const Case& c : cases) {
      std::vector<std::size_t> prepared;
      const Status result = run_ordered(20, {threads, 3, 64}, [&](std::size_t i, JobsInFlight&) -> Result<std::unique_ptr<OrderedJob>> {
        prepared.push_back(i);
        if (c.step_fails.contains(i)) return failure(i);
        if (i % 4 == 1) return std::unique_ptr<OrderedJob>();  // an item with nothing to hand over
        const bool fails = c.job_fails.contains(i);
        return job([=] { return fails ? failure(i) : success(); });
      });
      EXPECT_EQ(outcome(result), c.expected) << "threads " << threads;
      // The steps run in order, and none after a failing step.
      for (std::size_t k = 0; k < prepared.size(); ++k) ASSERT_EQ(prepared[k], k);
      if (!c.step_fails.empty()) {
        EXPECT_LE(prepared.back(), *c.step_fails.begin());
      }
    }
  }
}

TEST(OrderedWork, TheLowerJobWinsInWhicheverOrderTheyFinish) {
  struct Case {
    bool second_finishes_first, first_fails;
    const char* expected;  // the second job always fails
  } cases[] = {
      {true, true, "item 0"},
      {true, false, "item 1"},
      {false, true, "item 0"},
      {false, false, "item 1"},
  };
  for (const Case& c : cases) {
    Gate first_done, second_done;
    const Status result = run_ordered(2, {2, 2, 64}, [&](std::size_t i, JobsInFlight&) {
      if (i == 0) return job([&] {
        if (c.second_finishes_first) second_done.wait();
        first_done.open();
        return c.first_fails ? failure(0) : success();
      });
      return job([&] {
        if (!c.second_finishes_first) first_done.wait();
        second_done.open();
        return Status(failure(1));
      });
    });
    EXPECT_EQ(outcome(result), c.expected) << c.second_finishes_first << c.first_fails;
  }
}

TEST(OrderedWork, AStepFailureWaitsForTheJobsBeforeIt) {
  // Item 2's step fails while job 0 is still running; job 0 fails after that and comes first.
  Gate step_failed;
  std::atomic<bool> job_ran{false};
  const Status result = run_ordered(5, {2, 4, 64}, [&](std::size_t i, JobsInFlight&) -> Result<std::unique_ptr<OrderedJob>> {
    if (i == 0) return job([&] {
      step_failed.wait();
      job_ran = true;
      return failure(0);
    });
    if (i == 2) {
      step_failed.open();
      return failure(2);
    }
    return job([] { return success(); });
  });
  EXPECT_TRUE(job_ran);
  EXPECT_EQ(outcome(result), "item 0");
}

TEST(OrderedWork, JobsInFlightStayWithinTheWindowAndDrainWaitsForAll) {
  std::atomic<int> alive{0};
  std::atomic<int> running{0};
  int most_alive = 0;
  bool drained_all = true;
  const Status result = run_ordered(200, {4, 5, 64}, [&](std::size_t i, JobsInFlight& in_flight) {
    if (i % 50 == 49) {
      in_flight.drain();
      drained_all = drained_all && alive.load() == 0 && running.load() == 0;
    }
    most_alive = std::max(most_alive, alive.load());
    return job([&] {
      ++running;
      std::this_thread::yield();
      --running;
      return success();
    }, &alive);
  });
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_TRUE(drained_all);
  // Handed over and not yet destroyed, seen before each step: never more than the window.
  EXPECT_GE(most_alive, 1);
  EXPECT_LE(most_alive, 5);
  EXPECT_EQ(alive.load(), 0);  // every job destroyed by the time run_ordered returns
}

TEST(OrderedWork, ThreadsAreStartedUpToWhatIsAllowedForNow) {
  // Ten jobs: the first six while one thread is allowed, the last four once four are, and each of
  // those waits until four run at once (or a while, so that a fault fails instead of hanging).
  std::mutex mutex;
  std::condition_variable all_running;
  std::set<std::thread::id> early_threads, threads;
  int running = 0, most_running = 0;
  unsigned allowed = 1;
  OrderedWorkOptions options{4, 8, 64};
  options.threads_now = [&] { return allowed; };
  const Status result = run_ordered(10, options, [&](std::size_t i, JobsInFlight& in_flight) {
    if (i == 6) {
      in_flight.drain();  // the first six have run, all on the one thread there was
      allowed = 4;
    }
    return job([&, i] {
      std::unique_lock lock(mutex);
      threads.insert(std::this_thread::get_id());
      if (i < 6) {
        early_threads.insert(std::this_thread::get_id());
        return success();
      }
      most_running = std::max(most_running, ++running);
      all_running.notify_all();
      all_running.wait_for(lock, std::chrono::seconds(10), [&] { return most_running == 4; });
      --running;
      return success();
    });
  });
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_EQ(early_threads.size(), 1u);
  EXPECT_EQ(most_running, 4);
  EXPECT_EQ(threads.size(), 4u);
}

TEST(OrderedWork, JobsAboveAKnownFailureAreDroppedUnrun) {
  // One thread: job 0 fails before job 1 is taken from the queue, so job 1 is destroyed without a run.
  std::atomic<int> alive{0};
  Gate queued;
  std::atomic<bool> second_ran{false};
  const Status result = run_ordered(2, {1, 2, 64}, [&](std::size_t i, JobsInFlight&) {
    if (i == 0) return job([&] {
      queued.wait();
      return failure(0);
    }, &alive);
    auto second = job([&] {
      second_ran = true;
      return success();
    }, &alive);
    queued.open();  // job 1 is queued behind job 0 once this step returns: the only thread is busy
    return second;
  });
  EXPECT_EQ(outcome(result), "item 0");
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(alive.load(), 0);
}

TEST(OrderedWork, AThrowingJobIsAnInternalErrorOnWorkerThreadsAndInline) {
  // std::bad_alloc from a hostile package: on a worker thread it would end the process.
  for (unsigned threads : {0u, 3u}) {
    std::atomic<int> alive{0};
    const Status result = run_ordered(4, {threads, 4, 64}, [&](std::size_t i, JobsInFlight&) {
      return job([i]() -> Status {
        if (i == 1) throw std::bad_alloc();
        return success();
      }, &alive);
    });
    EXPECT_EQ(outcome(result), "下载器内部错误: std::bad_alloc") << threads << " threads";
    EXPECT_EQ(alive.load(), 0);
  }
}

}  // namespace
}  // namespace kavrel
