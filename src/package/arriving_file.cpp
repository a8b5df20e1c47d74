#include "package/arriving_file.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace kavrel {
namespace {

constexpr auto kCancelSlice = std::chrono::milliseconds(100);

}  // namespace

void ArrivingFile::attach(ReadAt read) {
  std::lock_guard lock(monitor_);
  if (!ended_ || *ended_) read_ = std::make_shared<ReadAt>(std::move(read));
}

void ArrivingFile::expect(std::uint64_t size) {
  {
    std::lock_guard lock(monitor_);
    if (size_ && *size_ != size && size_handed_out_) restarted_since_ = true;
    size_ = size;
  }
  monitor_.notify_all();
}

void ArrivingFile::arrived(std::uint64_t start, std::uint64_t length) {
  bool waiting = false;
  {
    std::lock_guard lock(monitor_);
    ranges_.add(start, start + length);
    waiting = waiting_ > 0;
  }
  // Every write of the download comes here: a wake-up only when a read waits.
  if (waiting) monitor_.notify_all();
}

void ArrivingFile::emptied() {
  {
    std::lock_guard lock(monitor_);
    // Each answer of 200 empties the file before its body: a file still empty starts nothing over
    // for the prefix's reader.
    if (ranges_.prefix() != 0 || ranges_.pending() != 0) ++generation_;
    ranges_.clear();
    passed_.clear();
    passed_whole_at_once_ = false;
    size_.reset();
    if (size_handed_out_) restarted_since_ = true;
  }
  monitor_.notify_all();
}

void ArrivingFile::end(bool complete) {
  {
    std::lock_guard lock(monitor_);
    if (ended_) return;
    ended_ = complete;
    if (complete && !size_) size_ = ranges_.prefix();
    if (!complete) read_.reset();
  }
  monitor_.notify_all();
}

void ArrivingFile::gate() {
  std::lock_guard lock(monitor_);
  gated_ = true;
}

void ArrivingFile::pass(std::uint64_t generation, std::uint64_t start, std::uint64_t length) {
  {
    std::lock_guard lock(monitor_);
    if (generation != generation_ || length == 0) return;
    // The whole file: as far as its size, or without one (a body of no declared length), as far as
    // it arrived.
    if (passed_.prefix() == 0 && passed_.pending() == 0)
      passed_whole_at_once_ = start == 0 && length >= (size_ ? *size_ : ranges_.prefix());
    passed_.add(start, start + length);
  }
  monitor_.notify_all();
}

bool ArrivingFile::passed_only_whole() const {
  std::lock_guard lock(monitor_);
  return gated_ && passed_whole_at_once_;
}

Result<std::optional<ArrivingFile::Stretch>> ArrivingFile::wait_for_prefix(Stretch seen, std::uint64_t hold_back,
                                                                          const std::function<bool()>& stop) {
  std::unique_lock lock(monitor_);
  for (;;) {
    if (is_cancelled(cancel_)) return Error(kCancelledMessage);
    const std::uint64_t end = ranges_.prefix() > hold_back ? ranges_.prefix() - hold_back : 0;
    if (generation_ != seen.generation) return std::optional<Stretch>(Stretch{generation_, end});
    if (stop()) return std::optional<Stretch>();
    if (end > seen.end) return std::optional<Stretch>(Stretch{generation_, end});
    wait_slice_locked();
  }
}

Result<std::optional<std::size_t>> ArrivingFile::read_arrived(std::uint64_t generation, std::uint64_t offset,
                                                              std::span<std::byte> buffer) {
  std::shared_ptr<ReadAt> read;
  {
    std::lock_guard lock(monitor_);
    if (generation_ != generation) return std::optional<std::size_t>();
    if (!read_) return Error("游戏包未下载完成");
    read = read_;
  }
  // Outside the lock: the download goes on meanwhile.
  Result<std::size_t> got = (*read)(offset, buffer);
  std::lock_guard lock(monitor_);
  if (generation_ != generation) return std::optional<std::size_t>();
  if (!got) return got.take_error();
  return std::optional<std::size_t>(*got);
}

std::optional<std::uint64_t> ArrivingFile::arrived_end(std::uint64_t bytes) const {
  std::lock_guard lock(monitor_);
  if (!size_ || !ranges_.covers(*size_ > bytes ? *size_ - bytes : 0, *size_)) return std::nullopt;
  return size_;
}

std::uint64_t ArrivingFile::generation() const {
  std::lock_guard lock(monitor_);
  return generation_;
}

bool ArrivingFile::arrived_whole(std::uint64_t size) const {
  std::lock_guard lock(monitor_);
  return ranges_.prefix() == size && ranges_.pending() == 0;
}

void ArrivingFile::wake() {
  // Through the lock: a waiter that has just found its condition false is then already waiting.
  { std::lock_guard lock(monitor_); }
  monitor_.notify_all();
}

bool ArrivingFile::still_arriving() const {
  std::lock_guard lock(monitor_);
  return !ended_;
}

void ArrivingFile::abandon() {
  {
    std::lock_guard lock(monitor_);
    abandoned_ = true;
    read_.reset();
  }
  monitor_.notify_all();
}

std::optional<Error> ArrivingFile::refusal_locked() const {
  if (is_cancelled(cancel_)) return Error(kCancelledMessage);
  if (abandoned_) return Error("已停止读取下载中的游戏包");
  if (restarted_since_) return Error("游戏包已重新开始下载");
  if (ended_ && !*ended_) return Error("游戏包未下载完成");
  return std::nullopt;
}

Status ArrivingFile::wait_locked(std::unique_lock<Monitor>& /*held*/, const std::function<bool()>& ready) {
  for (;;) {
    if (auto refusal = refusal_locked()) {
      refused_ = true;
      return *refusal;
    }
    if (ready()) return success();
    // Ended complete and still not ready: the bytes will never come.
    if (ended_) {
      refused_ = true;
      return Error("游戏包未下载完成");
    }
    wait_slice_locked();
  }
}

void ArrivingFile::wait_slice_locked() {
  ++waiting_;
  monitor_.wait_until(std::chrono::steady_clock::now() + kCancelSlice);
  --waiting_;
}

bool ArrivingFile::readable_locked(std::uint64_t start, std::uint64_t end) const {
  return ranges_.covers(start, end) && (!gated_ || passed_.covers(start, end));
}

Result<std::uint64_t> ArrivingFile::wait_for_size() {
  std::unique_lock lock(monitor_);
  KAVREL_TRY(wait_locked(lock, [this] { return size_.has_value(); }));
  size_handed_out_ = true;
  return *size_;
}

Result<std::size_t> ArrivingFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
  std::shared_ptr<ReadAt> read;
  std::size_t want = 0;
  {
    std::unique_lock lock(monitor_);
    KAVREL_TRY(wait_locked(lock, [this] { return size_.has_value(); }));
    const std::uint64_t size = *size_;
    if (offset >= size) return std::size_t{0};
    want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    KAVREL_TRY(wait_locked(lock, [&] { return readable_locked(offset, offset + want); }));
    if (!read_) {
      refused_ = true;
      return Error("游戏包未下载完成");
    }
    read = read_;
  }
  // Outside the lock: the download goes on meanwhile.
  return (*read)(offset, buffer.first(want));
}

bool ArrivingFile::followed_to_the_end() const {
  std::lock_guard lock(monitor_);
  return size_handed_out_ && !refused_ && !restarted_since_ && ended_ && *ended_;
}

}  // namespace kavrel
