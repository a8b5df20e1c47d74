// The package's hash, following the download: the arriving file's prefix reader. A thread of its
// own reads from the file each stretch that has become part of its contiguous prefix (in chunks of a
// fixed size) and feeds it to the digest, so that the hash is done when the last byte arrives,
// whatever order the segments fill the file in; when the file starts over, so does the hash. The
// last kPackageTailBytes, which may hold the end record and the comment, are left for the check at
// the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "package/arriving_file.h"
#include "package/package_signature.h"
#include "support/error.h"
#include "support/joined_thread.h"

namespace kavrel {

using DigestFactory = std::function<Result<std::unique_ptr<Sha256Digest>>()>;

class PrefixHasher {
 public:
  static constexpr std::size_t kChunkSize = 256 * 1024;

  // `arriving` outlives the hasher.
  PrefixHasher(ArrivingFile& arriving, DigestFactory make_digest);
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;
  ~PrefixHasher();  // stops the thread and waits for it

  // "创建游戏包校验线程失败" when the thread cannot start. `start_thread` empty: std::thread.
  Status start(const ThreadStarter& start_thread = {});

  struct Prefix {
    std::unique_ptr<Sha256Digest> digest;  // fed with bytes [0, hashed)
    std::uint64_t hashed = 0;
    std::uint64_t generation = 0;  // of the arriving file, the bytes were of
  };
  // Once every byte of a file of `size` bytes has arrived: waits until everything but its tail is
  // hashed (the thread looks at the cancel flag at least every 100 ms), and hands over the digest.
  // Errors: the digest's or the read's ("读取下载缓存失败"), "下载已取消", and "下载缓存不完整"
  // when the arrived ranges do not cover the file.
  Result<Prefix> finish(std::uint64_t size);

 private:
  void run();
  // On the thread: a fresh digest for `generation` of the file; false when none can be made.
  bool fresh_digest(std::uint64_t generation);
  // On the thread, under the arriving file's lock: whether to stop waiting for more.
  bool done() const;
  void stop();

  static constexpr std::uint64_t kNoTarget = std::numeric_limits<std::uint64_t>::max();

  ArrivingFile& arriving_;
  DigestFactory make_digest_;
  std::unique_ptr<std::byte[]> buffer_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> target_{kNoTarget};  // set by finish: how far the hash must go

  // The thread's while it runs; read by finish once it has ended.
  std::unique_ptr<Sha256Digest> digest_;
  ArrivingFile::Stretch hashed_;       // the digest's generation of the file, fed up to hashed_.end
  std::optional<Error> failure_;       // the digest's or the read's
  std::optional<Error> refusal_;       // why the arriving file ended the wait (the cancel flag)
  JoinedThread thread_;
};

}  // namespace kavrel
