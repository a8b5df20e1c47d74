#include "support/joined_thread.h"

#include <cstdint>
#include <system_error>
#include <utility>

#include "support/internal_error.h"

namespace kavrel {
namespace {

Error thread_error(const std::system_error& e) {
  // With the posix thread model the code is an errno value, not a Windows code: keep it out of
  // the "(os error N)" form unless it is one.
  if (e.code().category() == std::system_category())
    return Error::os(static_cast<std::uint32_t>(e.code().value()), e.code().message());
  return Error(e.code().message());
}

}  // namespace

JoinedThread& JoinedThread::operator=(JoinedThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
    escaped_ = std::move(other.escaped_);
  }
  return *this;
}

JoinedThread::~JoinedThread() { join(); }

std::optional<Error> JoinedThread::join() {
  if (!thread_.joinable()) return std::nullopt;
  thread_.join();
  return std::exchange(*escaped_, std::nullopt);
}

Result<JoinedThread> start_joined_thread(std::function<void()> body, const ThreadStarter& start) {
  JoinedThread thread;
  thread.escaped_ = std::make_unique<std::optional<Error>>();
  std::function<void()> guarded = [body = std::move(body), escaped = thread.escaped_.get()] {
    try {
      body();
    } catch (...) {
      *escaped = current_internal_error();
    }
  };
  try {
    thread.thread_ = start ? start(std::move(guarded)) : std::thread(std::move(guarded));
  } catch (const std::system_error& e) {
    return thread_error(e);
  }
  return thread;
}

}  // namespace kavrel
