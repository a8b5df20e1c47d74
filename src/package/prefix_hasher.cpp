#include "package/prefix_hasher.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

#include "support/internal_error.h"

namespace kavrel {

PrefixHasher::PrefixHasher(ArrivingFile& arriving, DigestFactory make_digest)
    : arriving_(arriving),
      make_digest_(std::move(make_digest)),
      buffer_(std::make_unique<std::byte[]>(kChunkSize)) {}

PrefixHasher::~PrefixHasher() {
  stopping_ = true;
  stop();
}

Status PrefixHasher::start(const ThreadStarter& start_thread) {
  KAVREL_TRY_ASSIGN_WRAP(thread_, start_joined_thread([this] { run(); }, start_thread), "创建游戏包校验线程失败");
  return success();
}

void PrefixHasher::stop() {
  arriving_.wake();
  thread_.join();  // run() catches what it throws itself: its failure must wake finish()
}

bool PrefixHasher::done() const { return stopping_ || hashed_.end >= target_; }

bool PrefixHasher::fresh_digest(std::uint64_t generation) {
  Result<std::unique_ptr<Sha256Digest>> made = make_digest_();
  if (!made) {
    failure_ = made.take_error();
    return false;
  }
  digest_ = std::move(*made);
  hashed_ = {generation, 0};
  return true;
}

void PrefixHasher::run() {
  // Nothing may leave this thread: an exception would end the process.
  try {
    if (!fresh_digest(arriving_.generation())) return;
    for (;;) {
      Result<std::optional<ArrivingFile::Stretch>> next =
          arriving_.wait_for_prefix(hashed_, kPackageTailBytes, [this] { return done(); });
      if (!next) {
        refusal_ = next.take_error();
        return;
      }
      if (!*next) return;
      // A file started over: a fresh digest; a read of the old one, if any, is dropped below.
      if ((*next)->generation != hashed_.generation) {
        if (!fresh_digest((*next)->generation)) return;
        continue;
      }
      const std::uint64_t from = hashed_.end;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>((*next)->end - from, kChunkSize));
      const std::span<std::byte> chunk(buffer_.get(), n);
      Result<std::optional<std::size_t>> got = arriving_.read_prefix(hashed_.generation, from, chunk);
      if (!got) {
        failure_ = got.take_error().context("读取下载缓存失败");
        return;
      }
      if (!*got) continue;  // emptied while it was read
      if (**got != n) {
        failure_ = Error("读取下载缓存失败", Error("缓存文件比已写入的部分短"));
        return;
      }
      if (Status fed = digest_->update(chunk); !fed) {
        failure_ = fed.take_error();
        return;
      }
      hashed_.end = from + n;
    }
  } catch (const std::exception& e) {
    failure_ = internal_error(e);
  } catch (...) {
    failure_ = unknown_internal_error();
  }
}

Result<PrefixHasher::Prefix> PrefixHasher::finish(std::uint64_t size) {
  if (!arriving_.arrived_whole(size)) return Error("下载缓存不完整");
  const std::uint64_t want = size > kPackageTailBytes ? size - kPackageTailBytes : 0;
  target_ = want;
  // The thread ends once it has hashed that far, or at a failure or the cancel flag.
  stop();
  if (failure_) return *failure_;
  if (digest_ && hashed_.generation == arriving_.generation() && hashed_.end >= want)
    return Prefix{std::move(digest_), hashed_.end, hashed_.generation};
  if (refusal_) return *refusal_;
  return Error("游戏包校验线程未启动");
}

}  // namespace kavrel
