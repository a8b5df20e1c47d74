/*
 * Turns reports of written ranges into a verdict for each piece. completed() merges a range into
 * written_ and claims the pieces it makes ready under mutex_, reads and hashes them with the lock
 * released, then takes it again to settle each one. A piece's state is the claim itself: while it
 * is Checking or Rechecking, other callers pass it by.
 */
#include "package/piece_check.h"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "package/piece_hasher.h"

namespace kavrel {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

}  // namespace

PieceCheck::PieceCheck(PieceRecord record, std::uint64_t file_size, ArrivingFile& arriving, std::uint64_t generation,
                       DigestFactory make_digest)
    : record_(std::move(record)),
      file_size_(file_size),
      arriving_(arriving),
      generation_(generation),
      make_digest_(std::move(make_digest)),
      states_(static_cast<std::size_t>(record_.piece_count()), State::Waiting),
      digests_(states_.size()) {}

// Longer than the record's range only for the last piece: completed() waits for, asks again for
// and passes these bytes, while hash_piece() stops where the message does.
PieceLayout::Range PieceCheck::file_range(std::uint64_t i) const {
  PieceLayout::Range range = record_.piece_range(i);
  if (i + 1 == record_.piece_count()) range.end = std::max(range.end, file_size_);
  return range;
}

std::uint64_t PieceCheck::piece_at(std::uint64_t offset) const {
  // An offset inside the comment can divide to one past the last piece. With 1 MiB pieces and a 3
  // MiB message, offset 3145728 gives 3 and is clamped to 2.
  return std::min(offset / record_.layout().piece_size, record_.piece_count() - 1);
}

Result<std::optional<Sha256Value>> PieceCheck::hash_piece(std::uint64_t i) {
  PieceHasher hasher(record_.layout(), make_digest_, i);
  // The last piece's range counts the two zeros that the hasher supplies itself, so reading stops
  // before them; a piece made only of zeros skips the loop.
  const std::uint64_t end = std::min(record_.piece_range(i).end, hasher.file_bytes());
  const auto buffer = std::make_unique<std::byte[]>(kReadChunk);
  for (std::uint64_t at = hasher.taken(); at < end;) {
    const std::span<std::byte> chunk(buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, end - at)));
    Result<std::optional<std::size_t>> got = arriving_.read_arrived(generation_, at, chunk);
    if (!got) return got.take_error().context("读取下载缓存失败");
    if (!*got) return std::optional<Sha256Value>();
    if (**got != chunk.size()) return Error("读取下载缓存失败", Error("缓存文件比已写入的部分短"));
    KAVREL_TRY(hasher.update(chunk));
    at += chunk.size();
  }
  if (!hasher.digests().empty()) return std::optional<Sha256Value>(hasher.digests().front());
  // The piece holds the message's last bytes, the two zeros in place of the comment's length.
  KAVREL_TRY_ASSIGN(HashedPieces pieces, hasher.finish());
  // The first digest is piece i's even when there are two: if the last piece is one byte long,
  // finish() begun from the piece before it completes both.
  return std::optional<Sha256Value>(pieces.digests.front());
}

Result<PieceCheck::Found> PieceCheck::completed(std::uint64_t start, std::uint64_t end) {
  Found found;
  if (start >= end || start >= file_size_) return found;
  std::vector<std::uint64_t> claimed;
  {
    std::lock_guard lock(mutex_);
    written_.add(start, end);
    for (std::uint64_t i = piece_at(start); i <= piece_at(end - 1); ++i) {
      const PieceLayout::Range range = file_range(i);
      State& state = states_[static_cast<std::size_t>(i)];
      // A first check may gather its bytes over several calls. After a mismatch written_ already
      // covers the piece and cannot show new bytes, so a single call has to span it.
      if (state == State::Waiting && written_.covers(range.start, range.end)) {
        state = State::Checking;
      } else if (state == State::Mismatched && start <= range.start && range.end <= end) {
        state = State::Rechecking;
      } else {
        continue;
      }
      claimed.push_back(i);
    }
  }
  std::optional<Error> failure;
  for (const std::uint64_t i : claimed) {
    const std::size_t at = static_cast<std::size_t>(i);
    std::optional<Sha256Value> digest;
    // After a failure the remaining pieces are not hashed, but still come through here so that
    // their claims are given back.
    if (!failure) {
      Result<std::optional<Sha256Value>> hashed = hash_piece(i);
      if (hashed) digest = *hashed;
      else failure = hashed.take_error();
    }
    std::lock_guard lock(mutex_);
    State& state = states_[at];
    const bool again = state == State::Rechecking;
    if (!digest) {
      // Not checked: a failed read ends the transfer, a file that started over makes the check moot.
      state = again ? State::Mismatched : State::Waiting;
      continue;
    }
    if (Status matched = record_.check_piece(i, *digest); !matched) {
      state = again ? State::Refused : State::Mismatched;
      if (!again) found.fetch_again.push_back({file_range(i), matched.take_error()});
      else if (!found.refused) found.refused = matched.take_error();
      continue;
    }
    state = State::Passed;
    ++found.passed;
    digests_[at] = *digest;
    const PieceLayout::Range range = file_range(i);
    // Called with mutex_ held, so matched() cannot count this piece before its bytes have been
    // passed.
    arriving_.pass(generation_, range.start, range.end - range.start);
  }
  if (failure) return *failure;
  return found;
}

std::optional<std::vector<Sha256Value>> PieceCheck::matched() const {
  std::lock_guard lock(mutex_);
  if (!std::all_of(states_.begin(), states_.end(), [](State s) { return s == State::Passed; })) return std::nullopt;
  return digests_;
}

}  // namespace kavrel
