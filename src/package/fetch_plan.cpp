/*
 * Two threads trade one offer or refusal and one choice through optional slots behind a single
 * monitor. Each slot is filled at most once, under the lock, and the waiters are notified after
 * the lock is released. Waiting leaves the slots as they are, so a repeated wait gets the same
 * answer.
 */
#include "package/fetch_plan.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace kavrel {
namespace {

constexpr auto kCancelSlice = std::chrono::milliseconds(100);

// Waits on `monitor`, held, until `ready` holds or `stop` is set; whether it holds.
template <class Ready>
bool wait_or_stop(Monitor& monitor, const CancelFlag& stop, Ready ready) {
  // Tested before the flag, so an answer that is already there wins over a cancellation.
  while (!ready()) {
    if (is_cancelled(stop)) return false;
    // Nothing here notifies the monitor when the flag is set; the deadline makes the loop look at
    // it again.
    monitor.wait_until(std::chrono::steady_clock::now() + kCancelSlice);
  }
  return true;
}

}  // namespace

bool FetchPlan::offer(const Offer& offer) {
  {
    std::lock_guard lock(monitor_);
    if (offer_ || declined_) return false;
    offer_ = offer;
  }
  monitor_.notify_all();
  return true;
}

bool FetchPlan::decline(std::string reason) {
  {
    std::lock_guard lock(monitor_);
    if (offer_ || declined_) return false;
    declined_ = std::move(reason);
  }
  monitor_.notify_all();
  return true;
}

std::optional<FetchPlan::Choice> FetchPlan::wait_for_choice(const CancelFlag& stop) {
  std::unique_lock lock(monitor_);
  if (!wait_or_stop(monitor_, stop, [&] { return choice_.has_value(); })) return std::nullopt;
  return choice_;
}

Result<std::optional<FetchPlan::Offer>> FetchPlan::wait_for_offer(const CancelFlag& cancel) {
  std::unique_lock lock(monitor_);
  if (!wait_or_stop(monitor_, cancel, [&] { return offer_ || declined_; })) return Error(kCancelledMessage);
  // Empty means declined: the wait ended with one of the two set, and each rules out the other.
  return offer_;
}

void FetchPlan::choose(Choice choice) {
  {
    std::lock_guard lock(monitor_);
    if (choice_) return;
    choice_ = std::move(choice);
  }
  monitor_.notify_all();
}

void FetchPlan::fetched_in_part() {
  std::lock_guard lock(monitor_);
  in_part_ = true;
}

bool FetchPlan::in_part() const {
  std::lock_guard lock(monitor_);
  return in_part_;
}

std::optional<std::string> FetchPlan::declined() const {
  std::lock_guard lock(monitor_);
  return declined_;
}

}  // namespace kavrel
