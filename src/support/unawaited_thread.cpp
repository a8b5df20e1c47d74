#include "support/unawaited_thread.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "support/joined_thread.h"
#include "support/scope_exit.h"

namespace kavrel {
namespace {

class UnawaitedThreads {
 public:
  std::optional<Error> start(std::unique_ptr<UnawaitedWork> work) {
    std::vector<JoinedThread> finished;
    std::optional<Error> failure;
    {
      std::lock_guard lock(mutex_);
      for (auto it = live_.begin(); it != live_.end();) {
        if (it->done->load(std::memory_order_acquire)) {
          finished.push_back(std::move(it->thread));
          it = live_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      live_.reserve(live_.size() + 1);
      Result<JoinedThread> started =
          start_joined_thread([work = std::shared_ptr<UnawaitedWork>(std::move(work)), done]() mutable {
            // On every way out, so that a thread whose work threw is joined like the others.
            const ScopeExit finish([&] {
              work.reset();  // what the work owns goes on its own thread, before the join
              done->store(true, std::memory_order_release);
            });
            work->run();
          });
      if (started) {
        live_.push_back({done, std::move(*started)});
      } else {
        failure = started.take_error();
      }
    }
    // Outside the lock: these threads have run their work and only have their end to reach. What
    // escaped a work is not read here: a work sends its own failures, and a channel it left
    // unsent tells its receiver that the thread is gone.
    for (JoinedThread& thread : finished) thread.join();
    return failure;
  }

 private:
  struct Live {
    std::shared_ptr<std::atomic<bool>> done;
    JoinedThread thread;
  };

  std::mutex mutex_;
  std::vector<Live> live_;
};

// Never destroyed: destroying it would join the threads still running at exit (a request nobody
// waits for any more), which end with the process instead.
UnawaitedThreads& unawaited_threads() {
  static UnawaitedThreads* threads = new UnawaitedThreads;
  return *threads;
}

}  // namespace

std::optional<Error> start_unawaited_work(std::unique_ptr<UnawaitedWork> work) {
  return unawaited_threads().start(std::move(work));
}

}  // namespace kavrel
