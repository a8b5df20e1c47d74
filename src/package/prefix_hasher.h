// The package's hash, following the download: the arriving file's prefix reader. A thread of its
// own reads from the file each stretch that has become part of its contiguous prefix (in chunks of a
// fixed size) and feeds it to the hash, so that the hash is done when the last byte arrives,
// whatever order the segments fill the file in; when the file starts over, so does the hash.
//
// Which hash, the package's end tells: the whole message's, with the last kPackageTailBytes (which
// may hold the end record and the comment) left for the check at the end, or each piece's when the
// comment holds signed pieces. The end is read once it has arrived under the size an answer named
// (the segmented transfer fetches the last piece first), or else once the download is complete;
// when it shows signed pieces, the hash starts again at the file's start in pieces of the record's
// size, reading again what it had taken (the whole file, when the end came last). Once the download
// has vouched for the pieces' record, each piece whose digest is the record's passes the arriving
// file's gate as soon as the hash has taken it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "package/arriving_file.h"
#include "package/package_signature.h"
#include "package/piece_hasher.h"
#include "package/piece_record.h"
#include "support/error.h"
#include "support/joined_thread.h"

namespace kavrel {

class PrefixHasher {
 public:
  static constexpr std::size_t kChunkSize = 256 * 1024;
  static_assert(kChunkSize >= kPackageTailBytes, "the end is read in one chunk");

  // `arriving` outlives the hasher.
  PrefixHasher(ArrivingFile& arriving, DigestFactory make_digest);
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;
  ~PrefixHasher();  // stops the thread and waits for it

  // "创建游戏包校验线程失败" when the thread cannot start. `start_thread` empty: std::thread.
  Status start(const ThreadStarter& start_thread = {});

  // `record`, read from the end of `generation` of the file, has shown itself the publisher's and of
  // this package (check_piece_record): from now on each piece that the hash takes of that
  // generation passes (ArrivingFile::pass), just its bytes, once its digest is the one the record
  // holds. A piece that differs never passes; nor does the last one, which the hash takes only at
  // the finish. From any thread.
  void vouch(std::uint64_t generation, PieceRecord record);

  // One of the two: the whole message's digest so far, or every piece's.
  struct Prefix {
    std::unique_ptr<Sha256Digest> digest;  // fed with bytes [0, hashed), when the end showed no pieces
    std::uint64_t hashed = 0;
    std::optional<HashedPieces> pieces;    // when the end showed signed pieces
    std::uint64_t generation = 0;          // of the arriving file, the bytes were of
  };
  // Once every byte of a file of `size` bytes has arrived: waits until the hash has taken everything
  // but the tail, or every piece (the thread looks at the cancel flag at least every 100 ms), and
  // hands it over. Errors: the digest's or the read's ("读取下载缓存失败"), "下载已取消", and
  // "下载缓存不完整" when the arrived ranges do not cover the file.
  Result<Prefix> finish(std::uint64_t size);

 private:
  void run();
  // On the thread: a fresh whole-message digest for `generation` of the file; false when none can
  // be made.
  bool fresh_digest(std::uint64_t generation);
  // On the thread: reads the end of the file of `size` bytes and takes the hash its signature needs;
  // false on a failure.
  bool look_at_end(std::uint64_t size);
  // On the thread: how far the hash must go in a file of `size` bytes, and how many of the prefix's
  // last bytes it leaves.
  std::uint64_t target(std::uint64_t size) const;
  std::uint64_t hold_back() const;
  // On the thread: passes the pieces taken since the last call that match the vouched record.
  void pass_checked();
  // On the thread, under the arriving file's lock: whether to stop waiting for more.
  bool done() const;
  void stop();

  static constexpr std::uint64_t kNotFinishing = std::numeric_limits<std::uint64_t>::max();

  ArrivingFile& arriving_;
  DigestFactory make_digest_;
  std::unique_ptr<std::byte[]> buffer_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> finish_size_{kNotFinishing};  // set by finish: the file's size

  // The thread's while it runs; read by finish once it has ended.
  std::unique_ptr<Sha256Digest> digest_;  // the whole message's, unless pieces_
  std::optional<PieceHasher> pieces_;
  ArrivingFile::Stretch hashed_;          // the hash's generation of the file, fed up to hashed_.end
  std::optional<std::uint64_t> looked_;   // the size whose end was read, in this generation
  std::optional<Error> failure_;          // the digest's or the read's
  std::optional<Error> refusal_;          // why the arriving file ended the wait (the cancel flag)
  std::size_t looked_at_pieces_ = 0;      // of pieces_->digests(), compared with the vouched record

  struct Vouched {
    std::uint64_t generation = 0;
    PieceRecord record;
  };
  std::mutex vouched_mutex_;
  std::optional<Vouched> vouched_;  // under vouched_mutex_
  JoinedThread thread_;
};

}  // namespace kavrel
