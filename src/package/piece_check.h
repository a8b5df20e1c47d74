// Signed pieces checked by the connections that complete them. Once a record has shown itself the
// publisher's and of this package, each signed piece whose bytes are all written is read back from
// the arriving file, hashed as the message's bytes (package/piece_hasher.h) and compared with the
// record; a piece that matches passes the arriving file's gate at once, so that the archive's
// directory, in the last pieces, is readable as soon as they are in, and what follows the download
// reads checked bytes while the rest comes.
//
// A piece that does not match is to be fetched once more; a second mismatch refuses the package.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "package/arriving_file.h"
#include "package/package_signature.h"
#include "package/piece_record.h"
#include "package/prefix_ranges.h"
#include "support/error.h"

namespace kavrel {

class PieceCheck {
 public:
  // `record` vouched for `generation` of a file of `file_size` bytes; `arriving` outlives this.
  PieceCheck(PieceRecord record, std::uint64_t file_size, ArrivingFile& arriving, std::uint64_t generation,
             DigestFactory make_digest);
  PieceCheck(const PieceCheck&) = delete;
  PieceCheck& operator=(const PieceCheck&) = delete;

  // What one call found among the pieces it checked.
  struct Found {
    // Each piece that did not match for the first time, its file's bytes to be fetched once more
    // and handed to completed() again, and check_piece's error.
    struct Again {
      PieceLayout::Range bytes;
      Error mismatch;
    };
    std::vector<Again> fetch_again;
    // A piece that did not match a second time: check_piece's error ("第 N 块（字节 a–b）与签名不符").
    std::optional<Error> refused;
    std::uint64_t passed = 0;  // pieces that passed
  };

  // Bytes [start, end) of the file are written, from any thread: checks each piece that they made
  // whole (or, for a piece fetched once more, that they cover), each piece by one caller only.
  // The error is the read's ("读取下载缓存失败") or the digest's; nothing is checked when the file
  // has started over since the record was vouched for.
  Result<Found> completed(std::uint64_t start, std::uint64_t end);

  // The file's bytes of piece i: the message's, and for the last piece through the file's end, its
  // comment included (the record's signature and length vouch for that).
  PieceLayout::Range file_range(std::uint64_t i) const;

  std::uint64_t generation() const { return generation_; }
  const PieceLayout& layout() const { return record_.layout(); }
  // Every piece's digest, once each has matched; otherwise nothing.
  std::optional<std::vector<Sha256Value>> matched() const;

 private:
  enum class State : std::uint8_t { Waiting, Checking, Mismatched, Rechecking, Passed, Refused };
  // Piece i's digest, read back from the file: nothing when the file has started over.
  Result<std::optional<Sha256Value>> hash_piece(std::uint64_t i);
  std::uint64_t piece_at(std::uint64_t offset) const;

  const PieceRecord record_;
  const std::uint64_t file_size_;
  ArrivingFile& arriving_;
  const std::uint64_t generation_;
  const DigestFactory make_digest_;

  mutable std::mutex mutex_;
  PrefixRanges written_;             // under mutex_
  std::vector<State> states_;        // under mutex_
  std::vector<Sha256Value> digests_; // under mutex_: of the pieces that passed
};

}  // namespace kavrel
