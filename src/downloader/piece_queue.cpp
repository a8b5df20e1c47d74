#include "downloader/piece_queue.h"

#include <chrono>
#include <mutex>

namespace kavrel {
namespace {

constexpr auto kCancelSlice = std::chrono::milliseconds(100);

}  // namespace

void PieceQueue::add(const std::vector<Segment>& pieces) {
  {
    std::lock_guard lock(monitor_);
    if (closed_) return;
    pieces_.insert(pieces_.end(), pieces.begin(), pieces.end());
  }
  monitor_.notify_all();
}

void PieceQueue::close() {
  {
    std::lock_guard lock(monitor_);
    closed_ = true;
  }
  monitor_.notify_all();
}

std::optional<Segment> PieceQueue::next(const CancelFlag& stop) {
  std::unique_lock lock(monitor_);
  for (;;) {
    if (is_cancelled(stop)) return std::nullopt;
    if (taken_ < pieces_.size()) return pieces_[taken_++];
    if (closed_) return std::nullopt;
    monitor_.wait_until(std::chrono::steady_clock::now() + kCancelSlice);
  }
}

std::vector<Segment> PieceQueue::added() const {
  std::lock_guard lock(monitor_);
  return pieces_;
}

}  // namespace kavrel
