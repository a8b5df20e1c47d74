// Short-lived threads nobody waits for: the network threads of the transport. They end by
// themselves after their last send; whatever they need they own.
//
// They are not std::thread::detach()ed: with mingw-w64's winpthreads a thread that ends while it
// is being detached can have its thread record freed twice, and a later thread then runs another
// thread's work — one closure twice (a crash), another never (its channel never closes and its
// receiver waits forever). Seen under Wine with a few segments starting their request threads at
// once. Instead every such thread stays joinable in one process-wide list, and a finished one is
// joined at the next start.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "support/error.h"

namespace kavrel {

// Work for a thread of its own; destroyed on that thread once it has run.
class UnawaitedWork {
 public:
  virtual ~UnawaitedWork() = default;
  virtual void run() = 0;
};

// Starts `work` on a new thread. When the thread cannot be started, `work` is destroyed unrun and
// the system error comes back.
std::optional<Error> start_unawaited_work(std::unique_ptr<UnawaitedWork> work);

template <class F>
std::optional<Error> start_unawaited(F&& work) {
  struct Work final : UnawaitedWork {
    explicit Work(F&& function) : f(std::forward<F>(function)) {}
    void run() override { f(); }
    std::decay_t<F> f;
  };
  return start_unawaited_work(std::make_unique<Work>(std::forward<F>(work)));
}

}  // namespace kavrel
