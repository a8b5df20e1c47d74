#include "downloader/prefix_hasher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <span>
#include <utility>

#include "downloader/network/cancelled.h"
#include "support/internal_error.h"

namespace kavrel {
namespace {

// Upper bound on one wait: a cancel flag may be set without a notification, so the loops look at
// it again at least this often.
constexpr auto kSlice = std::chrono::milliseconds(100);

Monitor::Deadline next_slice() { return std::chrono::steady_clock::now() + kSlice; }

}  // namespace

PrefixHasher::PrefixHasher(std::unique_ptr<CacheReader> reader, DigestFactory make_digest, CancelFlag cancel)
    : reader_(std::move(reader)),
      make_digest_(std::move(make_digest)),
      cancel_(std::move(cancel)),
      buffer_(std::make_unique<std::byte[]>(kChunkSize)) {}

// The thread uses this object's members, so it has to be joined before they are destroyed.
PrefixHasher::~PrefixHasher() { stop(); }

Status PrefixHasher::start(const ThreadStarter& start_thread) {
  KAVREL_TRY_ASSIGN_WRAP(thread_, start_joined_thread([this] { run(); }, start_thread), "创建游戏包校验线程失败");
  return success();
}

void PrefixHasher::stop() {
  {
    std::lock_guard lock(monitor_);
    stopping_ = true;
  }
  monitor_.notify_all();
  thread_.join();  // run() catches what it throws itself: its failure must wake finish()
}

void PrefixHasher::written(std::uint64_t start, std::uint64_t length) {
  {
    std::lock_guard lock(monitor_);
    ranges_.add(start, start + length);
  }
  monitor_.notify_all();
}

void PrefixHasher::emptied() {
  {
    std::lock_guard lock(monitor_);
    // Nothing written yet (each 200 empties the file before its body): the digest has seen nothing.
    if (ranges_.prefix() == 0 && ranges_.pending() == 0) return;
    ranges_.clear();
    ++generation_;
    hashed_ = 0;
  }
  monitor_.notify_all();
}

void PrefixHasher::run() {
  std::unique_lock lock(monitor_);
  // Nothing may leave this thread: an exception would end the process.
  try {
    // Makes the first pass create a digest even if both generation numbers are already equal.
    bool have_digest = false;
    std::uint64_t generation = 0;
    while (!stopping_ && !failure_ && !is_cancelled(cancel_)) {
      if (!have_digest || generation != generation_) {
        // A fresh digest for a file started over; a read of the old one, if any, is dropped below.
        generation = generation_;
        // Unlocked while the factory runs; if the file is emptied meanwhile, the generations
        // differ on the next pass and another digest is made.
        lock.unlock();
        Result<std::unique_ptr<Sha256Digest>> made = make_digest_();
        lock.lock();
        if (!made) {
          failure_ = made.take_error();
          break;
        }
        digest_ = std::move(*made);
        digest_generation_ = generation;
        have_digest = true;
        monitor_.notify_all();
        continue;
      }
      const std::uint64_t target = target_locked();
      if (hashed_ >= target) {
        monitor_.wait_until(next_slice());
        continue;
      }
      const std::uint64_t from = hashed_;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(target - from, kChunkSize));
      const std::span<std::byte> chunk(buffer_.get(), n);
      // The slow read runs without the lock, so observer calls from the download are not held up
      // by it.
      lock.unlock();
      Result<std::size_t> got = reader_->read_at(from, chunk);
      lock.lock();
      // Tested before the read's result, because a truncation may have caused its error or short
      // count, and that must not become a failure.
      if (generation != generation_) continue;  // emptied while it was read
      if (!got) {
        failure_ = got.take_error().context("读取下载缓存失败");
        break;
      }
      if (*got != n) {
        failure_ = Error("读取下载缓存失败", Error("缓存文件比已写入的部分短"));
        break;
      }
      lock.unlock();
      // Using digest_ unlocked works because only this thread replaces it while running, and
      // finish moves it out after the join.
      Status fed = digest_->update(chunk);
      lock.lock();
      if (!fed) {
        failure_ = fed.take_error();
        break;
      }
      // If the file was emptied during the update, hashed_ keeps the zero set there and the next
      // pass discards this digest.
      if (generation == generation_) hashed_ = from + n;
      monitor_.notify_all();
    }
  } catch (const std::exception& e) {
    // The exception may come from a stretch that had released the lock, and failure_ is written
    // under it.
    if (!lock.owns_lock()) lock.lock();
    failure_ = internal_error(e);
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    failure_ = unknown_internal_error();
  }
  monitor_.notify_all();
}

Result<PrefixHasher::Prefix> PrefixHasher::finish(std::uint64_t size) {
  // A package no larger than the tail needs no hashed bytes, though a current digest must still
  // exist.
  const std::uint64_t want = size > kPackageTailBytes ? size - kPackageTailBytes : 0;
  {
    std::unique_lock lock(monitor_);
    if (ranges_.prefix() != size || ranges_.pending() != 0) return Error("下载缓存不完整");
    for (;;) {
      if (failure_) return *failure_;
      if (digest_ && digest_generation_ == generation_ && hashed_ >= want) break;
      if (is_cancelled(cancel_)) return Error(kCancelledMessage);
      if (!thread_.joinable()) return Error("游戏包校验线程未启动");
      monitor_.wait_until(next_slice());
    }
  }
  // Joining first keeps the digest and hashed_ in step, even if the thread went on past the wanted
  // offset.
  stop();
  std::lock_guard lock(monitor_);
  return Prefix{std::move(digest_), hashed_};
}

}  // namespace kavrel
