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
// size, reading again what it had taken (the whole file, when the end came last). A generation of
// the file whose signed pieces another checks as they come (package/piece_check.h) is handed over:
// the hash takes no more of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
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

  // The signed pieces of `generation` of the file are checked as they come by another: the hash
  // takes no more of that generation, and finish hands over nothing for it. From any thread.
  void hand_over(std::uint64_t generation);

  // One of the three: the whole message's digest so far, every piece's, or the word that the
  // generation was handed over.
  struct Prefix {
    std::unique_ptr<Sha256Digest> digest;  // fed with bytes [0, hashed), when the end showed no pieces
    std::uint64_t hashed = 0;
    std::optional<HashedPieces> pieces;    // when the end showed signed pieces
    std::uint64_t generation = 0;          // of the arriving file, the bytes were of
    bool handed_over = false;              // its pieces were checked by another (hand_over)
  };
  // Once every byte of a file of `size` bytes has arrived: waits until the hash has taken everything
  // but the tail, or every piece, unless the file's generation was handed over (the thread looks at
  // the cancel flag at least every 100 ms), and hands it over. Errors: the digest's or the read's ("读取下载缓存失败"), "下载已取消", and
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
  // On the thread: whether the hash's generation of the file was handed over.
  bool handed_over() const { return handed_over_ == hashed_.generation; }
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
  std::atomic<std::uint64_t> handed_over_{kNotFinishing};  // the generation handed over, if any
  JoinedThread thread_;
};

}  // namespace kavrel
