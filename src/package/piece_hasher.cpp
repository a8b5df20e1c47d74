/*
 * Cuts a sequential byte stream into pieces and digests each in turn. position_ and the open
 * digest carry over between calls, so callers may split the bytes anywhere. update() trims its
 * input to the file's share of the message, and finish() sends the closing zeros through the same
 * feed(), where they can end one piece and fill the next.
 */
#include "package/piece_hasher.h"

#include <algorithm>
#include <utility>

namespace kavrel {

PieceHasher::PieceHasher(const PieceLayout& layout, DigestFactory make_digest, std::uint64_t first_piece)
    : layout_(layout),
      make_digest_(std::move(make_digest)),
      first_piece_(first_piece),
      position_(layout.piece_range(first_piece).start) {
  const std::uint64_t count = layout_.piece_count() - std::min(first_piece, layout_.piece_count());
  // The count follows from the layout and may be huge, so at most 65536 places are reserved ahead.
  digests_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 16)));
}

Status PieceHasher::update(std::span<const std::byte> bytes) {
  const std::uint64_t room = position_ < file_bytes() ? file_bytes() - position_ : 0;
  return feed(bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room))));
}

Status PieceHasher::feed(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (!digest_) {
      KAVREL_TRY_ASSIGN(digest_, make_digest_());
    }
    const std::uint64_t piece_end = layout_.piece_range(first_piece_ + digests_.size()).end;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), piece_end - position_));
    KAVREL_TRY(digest_->update(bytes.first(n)));
    position_ += n;
    bytes = bytes.subspan(n);
    if (position_ == piece_end) {
      KAVREL_TRY_ASSIGN(const Sha256Value value, digest_->finish());
      digests_.push_back(value);
      digest_.reset();
    }
  }
  return success();
}

Result<HashedPieces> PieceHasher::finish() {
  if (position_ < file_bytes()) return Error("游戏包未读完");
  // Not zero when the first piece starts among the zeros: for L = 2P + 1 and first piece 2,
  // position_ is 2P and file_bytes() 2P - 1, so one zero is skipped.
  const std::size_t zeros_taken = static_cast<std::size_t>(position_ - file_bytes());
  KAVREL_TRY(feed(std::as_bytes(std::span(kEmptyCommentLength)).subspan(std::min(zeros_taken, kEmptyCommentLength.size()))));
  return HashedPieces{layout_, std::move(digests_)};
}

}  // namespace kavrel
