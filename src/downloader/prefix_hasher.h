// The package's hash, following the download: a thread of its own reads back from the cache file
// each stretch that has become part of the file's contiguous prefix (from the system's file cache,
// in chunks of a fixed size) and feeds it to the digest, so that the hash is done when the last
// byte arrives, whatever order the segments fill the file in. The last kPackageTailBytes, which
// may hold the end record and the comment, are left for the check at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "downloader/cache_file.h"
#include "support/prefix_ranges.h"
#include "support/cancel_flag.h"
#include "support/error.h"
#include "support/joined_thread.h"
#include "support/monitor.h"
#include "support/package_signature.h"

namespace kavrel {

using DigestFactory = std::function<Result<std::unique_ptr<Sha256Digest>>()>;

class PrefixHasher final : public CacheObserver {
 public:
  static constexpr std::size_t kChunkSize = 256 * 1024;

  PrefixHasher(std::unique_ptr<CacheReader> reader, DigestFactory make_digest, CancelFlag cancel);
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;
  ~PrefixHasher() override;  // stops the thread and waits for it

  // "创建游戏包校验线程失败" when the thread cannot start. `start_thread` empty: std::thread.
  Status start(const ThreadStarter& start_thread = {});

  // [start, start + length) is in the file. Any thread.
  void written(std::uint64_t start, std::uint64_t length) override;
  // The file is emptied: everything hashed so far is forgotten. Called before the truncation.
  void emptied() override;

  struct Prefix {
    std::unique_ptr<Sha256Digest> digest;  // fed with bytes [0, hashed)
    std::uint64_t hashed = 0;
  };
  // Waits, looking at the cancel flag every 100 ms, until everything of a file of `size` bytes but
  // its tail is hashed, then stops the thread and hands over the digest. Errors: the digest's or
  // the read's ("读取下载缓存失败"), "下载已取消", and "下载缓存不完整" when the written ranges do
  // not cover the file.
  Result<Prefix> finish(std::uint64_t size);

  CacheReader& reader() { return *reader_; }

 private:
  void run();
  void stop();
  // Where the thread may hash up to: the prefix less the tail that may still become the comment.
  std::uint64_t target_locked() const {
    return ranges_.prefix() > kPackageTailBytes ? ranges_.prefix() - kPackageTailBytes : 0;
  }

  std::unique_ptr<CacheReader> reader_;
  DigestFactory make_digest_;
  CancelFlag cancel_;
  std::unique_ptr<std::byte[]> buffer_;

  Monitor monitor_;
  PrefixRanges ranges_;             // under monitor_
  std::uint64_t generation_ = 0;    // under monitor_: counts resets
  std::uint64_t hashed_ = 0;        // under monitor_: of the current generation
  bool stopping_ = false;           // under monitor_
  std::optional<Error> failure_;    // under monitor_
  std::unique_ptr<Sha256Digest> digest_;  // the thread's while it runs; of generation digest_generation_
  std::uint64_t digest_generation_ = 0;
  JoinedThread thread_;
};

}  // namespace kavrel
