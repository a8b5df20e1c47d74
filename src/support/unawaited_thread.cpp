#include "support/unawaited_thread.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kavrel {
namespace {

class UnawaitedThreads {
 public:
  std::optional<Error> start(std::unique_ptr<UnawaitedWork> work) {
    std::vector<std::thread> finished;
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
      try {
        live_.reserve(live_.size() + 1);
        live_.push_back({done, std::thread([work = std::move(work), done]() mutable {
                           work->run();
                           work.reset();  // what the work owns goes on its own thread, before the join
                           done->store(true, std::memory_order_release);
                         })});
      } catch (const std::system_error& e) {
        failure = thread_error(e);
      }
    }
    // Outside the lock: these threads have run their work and only have their end to reach.
    for (std::thread& thread : finished) thread.join();
    return failure;
  }

 private:
  struct Live {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };

  static Error thread_error(const std::system_error& e) {
    // With the posix thread model the code is an errno value, not a Windows code: keep it out of
    // the "(os error N)" form unless it is one.
    if (e.code().category() == std::system_category())
      return Error::os(static_cast<std::uint32_t>(e.code().value()), e.code().message());
    return Error(e.code().message());
  }

  std::mutex mutex_;
  std::vector<Live> live_;
};

// Never destroyed: a joinable std::thread must not be destroyed, and threads still running at
// exit (a request nobody waits for any more) end with the process.
UnawaitedThreads& unawaited_threads() {
  static UnawaitedThreads* threads = new UnawaitedThreads;
  return *threads;
}

}  // namespace

std::optional<Error> start_unawaited_work(std::unique_ptr<UnawaitedWork> work) {
  return unawaited_threads().start(std::move(work));
}

}  // namespace kavrel
