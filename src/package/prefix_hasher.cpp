#include "package/prefix_hasher.h"

#include <algorithm>
#include <exception>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "package/signature_comment.h"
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

std::uint64_t PrefixHasher::target(std::uint64_t size) const {
  if (pieces_) return pieces_->file_bytes();
  return size - package_tail_size(size);
}

std::uint64_t PrefixHasher::hold_back() const { return pieces_ ? *looked_ - pieces_->file_bytes() : kPackageTailBytes; }

bool PrefixHasher::done() const {
  if (stopping_) return true;
  const std::uint64_t size = finish_size_;
  // Finishing: first the end, if it was not read under this size, then the hash up to its target;
  // nothing of a generation handed over.
  return size != kNotFinishing && (handed_over() || looked_ != size || hashed_.end >= target(size));
}

bool PrefixHasher::fresh_digest(std::uint64_t generation) {
  Result<std::unique_ptr<Sha256Digest>> made = make_digest_();
  if (!made) {
    failure_ = made.take_error();
    return false;
  }
  digest_ = std::move(*made);
  pieces_.reset();
  looked_.reset();
  hashed_ = {generation, 0};
  return true;
}

bool PrefixHasher::look_at_end(std::uint64_t size) {
  const std::size_t n = static_cast<std::size_t>(package_tail_size(size));
  const std::span<std::byte> tail(buffer_.get(), n);
  Result<std::optional<std::size_t>> got = arriving_.read_arrived(hashed_.generation, size - n, tail);
  if (!got) {
    failure_ = got.take_error().context("读取下载缓存失败");
    return false;
  }
  if (!*got) return true;  // the file started over: the next wait tells
  if (**got != n) {
    failure_ = Error("读取下载缓存失败", Error("缓存文件比已写入的部分短"));
    return false;
  }
  // A package whose end says no pieces keeps the whole message's hash; the check at the end tells
  // what is wrong with it, if anything.
  std::optional<PieceLayout> layout;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(tail.data()), n);
  if (Result<PackageEnd> end = find_package_end(bytes, size)) {
    const std::size_t comment_at = static_cast<std::size_t>(end->comment_offset() - (size - n));
    const std::string_view comment(reinterpret_cast<const char*>(bytes.data()) + comment_at, n - comment_at);
    Result<PackageSignature> signature = parse_package_signature(comment);
    if (signature && std::holds_alternative<PieceRecord>(*signature))
      layout = PieceLayout{end->comment_offset(), std::get<PieceRecord>(*signature).layout().piece_size};
  }
  if (layout && !(pieces_ && pieces_->layout() == *layout)) {
    pieces_.emplace(*layout, make_digest_);
    digest_.reset();
    hashed_.end = 0;
  } else if (!layout && pieces_) {
    if (!fresh_digest(hashed_.generation)) return false;
  }
  looked_ = size;
  return true;
}

void PrefixHasher::run() {
  // Nothing may leave this thread: an exception would end the process.
  try {
    if (!fresh_digest(arriving_.generation())) return;
    for (;;) {
      // A generation handed over: only a new one, or the finish, ends the wait.
      const std::uint64_t held = handed_over() ? std::numeric_limits<std::uint64_t>::max() : hold_back();
      Result<std::optional<ArrivingFile::Stretch>> next =
          arriving_.wait_for_prefix(hashed_, held, [this] { return done(); });
      if (!next) {
        refusal_ = next.take_error();
        return;
      }
      if (!*next) {
        // Stopped for good, or finishing with the end not read under the final size.
        const std::uint64_t size = finish_size_;
        if (stopping_ || size == kNotFinishing || handed_over() || looked_ == size) return;
        if (!look_at_end(size)) return;
        continue;
      }
      // A file started over: a fresh digest; a read of the old one, if any, is dropped below.
      if ((*next)->generation != hashed_.generation) {
        if (!fresh_digest((*next)->generation)) return;
        continue;
      }
      if (handed_over()) continue;  // handed over while the wait took a stretch
      if (const std::optional<std::uint64_t> size = arriving_.arrived_end(kPackageTailBytes); size && looked_ != *size) {
        if (!look_at_end(*size)) return;
        continue;
      }
      const std::uint64_t from = hashed_.end;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>((*next)->end - from, kChunkSize));
      const std::span<std::byte> chunk(buffer_.get(), n);
      Result<std::optional<std::size_t>> got = arriving_.read_arrived(hashed_.generation, from, chunk);
      if (!got) {
        failure_ = got.take_error().context("读取下载缓存失败");
        return;
      }
      if (!*got) continue;  // emptied while it was read
      if (**got != n) {
        failure_ = Error("读取下载缓存失败", Error("缓存文件比已写入的部分短"));
        return;
      }
      if (Status fed = pieces_ ? pieces_->update(chunk) : digest_->update(chunk); !fed) {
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

void PrefixHasher::hand_over(std::uint64_t generation) {
  handed_over_ = generation;
  arriving_.wake();
}

Result<PrefixHasher::Prefix> PrefixHasher::finish(std::uint64_t size) {
  if (!arriving_.arrived_whole(size)) return Error("下载缓存不完整");
  finish_size_ = size;
  // The thread ends once it has hashed that far, or at a failure or the cancel flag.
  stop();
  if (failure_) return *failure_;
  if (hashed_.generation == arriving_.generation() && handed_over())
    return Prefix{nullptr, 0, std::nullopt, hashed_.generation, true};
  if (hashed_.generation == arriving_.generation() && looked_ == size && hashed_.end >= target(size)) {
    if (pieces_) {
      KAVREL_TRY_ASSIGN(HashedPieces pieces, pieces_->finish());
      return Prefix{nullptr, 0, std::move(pieces), hashed_.generation};
    }
    if (digest_) return Prefix{std::move(digest_), hashed_.end, std::nullopt, hashed_.generation};
  }
  if (refusal_) return *refusal_;
  return Error("游戏包校验线程未启动");
}

}  // namespace kavrel
