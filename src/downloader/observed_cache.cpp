/*
 * Forwards cache writes to an inner file and tells one shared follower the position and length of
 * each write that succeeded. The main writer counts from 0 and a reopened writer from its own
 * start, so the reported ranges are file offsets whichever writer they come from.
 */
#include "downloader/observed_cache.h"

#include <utility>

namespace kavrel {
namespace {

// Opened at 100, writes of 40 and 10 bytes report (100, 40) and then (140, 10).
class ObservedWriter final : public CacheWriter {
 public:
  ObservedWriter(std::unique_ptr<CacheWriter> inner, ArrivingFile& follower, std::uint64_t position)
      : inner_(std::move(inner)), follower_(follower), position_(position) {}
  Status write(std::span<const std::byte> bytes) override {
    if (Status written = inner_->write(bytes); !written) return written;
    follower_.arrived(position_, bytes.size());
    position_ += bytes.size();
    return success();
  }

 private:
  std::unique_ptr<CacheWriter> inner_;
  ArrivingFile& follower_;
  std::uint64_t position_;
};

}  // namespace

Status ObservedCache::write(std::span<const std::byte> bytes) {
  // The follower hears of bytes only after the inner write succeeded; a failed write leaves the
  // position where it was.
  if (Status written = inner_.write(bytes); !written) return written;
  follower_.arrived(position_, bytes.size());
  position_ += bytes.size();
  return success();
}

Status ObservedCache::reset() {
  // Before the truncation: a read of the old bytes in flight is then known to be stale.
  follower_.emptied();
  position_ = 0;
  return inner_.reset();
}

Result<std::unique_ptr<CacheWriter>> ObservedCache::reopen(std::uint64_t start) {
  Result<std::unique_ptr<CacheWriter>> inner = inner_.reopen(start);
  if (!inner) return inner;
  return std::unique_ptr<CacheWriter>(std::make_unique<ObservedWriter>(std::move(*inner), follower_, start));
}

void ObservedCache::expect_size(std::uint64_t total) {
  inner_.expect_size(total);
  follower_.expect(total);
}

}  // namespace kavrel
