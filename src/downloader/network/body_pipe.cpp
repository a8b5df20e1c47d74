#include "downloader/network/body_pipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kavrel {

bool BodyPipe::put(std::span<const std::byte> bytes) {
  std::unique_lock lock(monitor_);
  while (reader_alive_ && queued() >= kChunkSize) monitor_.wait();
  if (!reader_alive_) return false;
  const bool was_empty = queued() == 0;
  if (head_ > 0) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (was_empty) first_at_ = now_();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  // The reader is woken for the first bytes (to start its gathering time) and for a full chunk.
  const bool wake = was_empty || queued() >= kChunkSize;
  lock.unlock();
  if (wake) monitor_.notify_all();
  return true;
}

// Bytes still queued are handed out before the end or the error is reported.
void BodyPipe::finish(std::optional<Error> error) {
  {
    std::lock_guard lock(monitor_);
    finished_ = true;
    error_ = std::move(error);
  }
  monitor_.notify_all();
}

void BodyPipe::close_writer() {
  {
    std::lock_guard lock(monitor_);
    writer_alive_ = false;
  }
  monitor_.notify_all();
}

void BodyPipe::close_reader() {
  // Swapped out so that the memory is freed after the lock is released.
  std::vector<std::byte> dropped;
  {
    std::lock_guard lock(monitor_);
    reader_alive_ = false;
    dropped.swap(bytes_);
    head_ = 0;
  }
  monitor_.notify_all();
}

BodyPipe::Take BodyPipe::take(std::span<std::byte> out, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(monitor_);
  for (;;) {
    const std::size_t have = queued();
    const bool no_more = finished_ || !writer_alive_;
    const auto now = now_();
    if (have > 0 && (have >= out.size() || have >= kChunkSize || no_more || now >= first_at_ + kGather)) {
      const std::size_t n = std::min(have, out.size());
      std::memcpy(out.data(), bytes_.data() + head_, n);
      head_ += n;
      if (head_ == bytes_.size()) {
        bytes_.clear();
        head_ = 0;
      }
      lock.unlock();
      monitor_.notify_all();
      return {Taken::Bytes, n, std::nullopt};
    }
    if (have == 0 && finished_) {
      if (!error_) return {Taken::End, 0, std::nullopt};
      // Handed out once; the body thread has ended after it, so the pipe is closed from now on.
      Take failed{Taken::Failed, 0, std::move(error_)};
      error_.reset();
      finished_ = false;
      writer_alive_ = false;
      return failed;
    }
    if (have == 0 && !writer_alive_) return {Taken::Closed, 0, std::nullopt};
    if (now >= deadline) return {Taken::Timeout, 0, std::nullopt};
    monitor_.wait_until(have > 0 ? std::min(deadline, first_at_ + kGather) : deadline);
  }
}

}  // namespace kavrel
