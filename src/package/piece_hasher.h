// The SHA-256 of each piece of a package's message as the file's bytes come in order from its
// start: the bytes up to the end record's comment length field, then the two zero bytes that stand
// for it (package/package_signature.h); what follows them in the file is not part of the message.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "package/package_signature.h"
#include "package/piece_record.h"
#include "support/error.h"

namespace kavrel {

// The pieces of a message and their digests, in order.
struct HashedPieces {
  PieceLayout layout;
  std::vector<Sha256Value> digests;
};

class PieceHasher {
 public:
  // A digest from `make_digest` for each piece from `first_piece` on, the file's bytes fed from that
  // piece's start.
  PieceHasher(const PieceLayout& layout, DigestFactory make_digest, std::uint64_t first_piece = 0);

  // The file's next bytes; those from the comment length field on are left out. The error is the
  // digest's.
  Status update(std::span<const std::byte> bytes);
  // How many of the file's bytes the message has taken: at most its length less two.
  std::uint64_t taken() const { return position_; }
  std::uint64_t file_bytes() const { return layout_.message_length - kEmptyCommentLength.size(); }

  // Once the file's bytes up to the comment length field are in: the two zero bytes (those of them
  // from the first piece on), and each piece's digest ("游戏包未读完" before that). The hasher is
  // spent afterwards.
  Result<HashedPieces> finish();

  const PieceLayout& layout() const { return layout_; }
  // The digests of the pieces taken whole so far from the first piece on, in order; never the last
  // piece's before finish.
  const std::vector<Sha256Value>& digests() const { return digests_; }

 private:
  // Message bytes, which never cross the message's end.
  Status feed(std::span<const std::byte> bytes);

  PieceLayout layout_;
  DigestFactory make_digest_;
  std::unique_ptr<Sha256Digest> digest_;  // the current piece's, made at its first byte
  std::uint64_t first_piece_ = 0;
  std::uint64_t position_ = 0;            // in the message
  std::vector<Sha256Value> digests_;
};

}  // namespace kavrel
