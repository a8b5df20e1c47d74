// The one way the launcher starts a thread (but the worker, whose 2 MiB stack std::thread cannot
// ask for: spawn_worker). A thread the system refuses is an error value, not a std::system_error
// for every caller to catch; an exception that escapes the thread's body would otherwise end the
// process through std::terminate, and becomes the internal error its owner reads at the join.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "support/error.h"

namespace kavrel {

// Starts a std::thread that runs its argument; throws std::system_error when the system gives no
// thread. Tests put one in to refuse a chosen start.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// A started thread, joined by its owner: by join(), or at the latest by the destructor.
class JoinedThread {
 public:
  JoinedThread() = default;  // holds no thread
  JoinedThread(JoinedThread&&) noexcept = default;
  JoinedThread& operator=(JoinedThread&& other) noexcept;  // joins the thread held first
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread();  // joins; what escaped the body, if anything, goes unread

  bool joinable() const { return thread_.joinable(); }

  // Waits for the thread. What escaped its body, as an internal error ("下载器内部错误"), given
  // once; nothing when the body returned, and without a thread.
  std::optional<Error> join();

 private:
  friend Result<JoinedThread> start_joined_thread(std::function<void()> body, const ThreadStarter& start);

  std::thread thread_;
  // On the heap, so that the thread's view of it survives a move of the owner; written by the
  // thread, read after the join.
  std::unique_ptr<std::optional<Error>> escaped_;
};

// Starts `body` on a thread of its own (`start` empty: std::thread). When the system gives no
// thread, `body` is destroyed unrun and the system's error comes back.
Result<JoinedThread> start_joined_thread(std::function<void()> body, const ThreadStarter& start = {});

}  // namespace kavrel
