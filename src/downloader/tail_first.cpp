/*
 * Gates a transfer on its tail: one thread runs the checks in written() and sets passed_, while
 * others block in wait() until that flag or their stop flag is set.
 */
#include "downloader/tail_first.h"

#include <chrono>
#include <mutex>

namespace kavrel {
namespace {

constexpr auto kCancelSlice = std::chrono::milliseconds(100);

}  // namespace

std::optional<DownloadFailure> TailFirst::written(std::uint64_t start, std::uint64_t end,
                                                  const std::function<std::optional<DownloadFailure>()>& then) {
  bool checked = false;
  {
    std::lock_guard lock(monitor_);
    checked = passed_;
  }
  // Also taken with an empty check, where a failing `then` holds nobody back.
  if (checked) return then();  // nothing to wait for
  // Run without the lock, so waiters can still notice cancellation meanwhile.
  if (std::optional<DownloadFailure> refused = check_(start, end)) return refused;
  if (std::optional<DownloadFailure> refused = then()) return refused;
  {
    std::lock_guard lock(monitor_);
    passed_ = true;
  }
  monitor_.notify_all();
  return std::nullopt;
}

bool TailFirst::wait(const CancelFlag& stop) {
  std::unique_lock lock(monitor_);
  for (;;) {
    // Tested before `stop`: if both are set, the result is true.
    if (passed_) return true;
    if (is_cancelled(stop)) return false;
    monitor_.wait_until(std::chrono::steady_clock::now() + kCancelSlice);
  }
}

}  // namespace kavrel
