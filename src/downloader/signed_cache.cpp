/*
 * Passes writes through to the wrapped cache file and reports the offset and length of each
 * successful one to the prefix hasher. The main writer and each reopened writer count their own
 * position, but all share one hasher.
 */
#include "downloader/signed_cache.h"

#include <utility>

namespace kavrel {
namespace {

class SignedWriter final : public CacheWriter {
 public:
  SignedWriter(std::unique_ptr<CacheWriter> inner, PrefixHasher& hasher, std::uint64_t position)
      : inner_(std::move(inner)), hasher_(hasher), position_(position) {}
  Status write(std::span<const std::byte> bytes) override {
    if (Status written = inner_->write(bytes); !written) return written;
    // Only after the inner write succeeded: a failed one neither reaches the hasher nor moves
    // position_.
    hasher_.written(position_, bytes.size());
    position_ += bytes.size();
    return success();
  }

 private:
  std::unique_ptr<CacheWriter> inner_;
  PrefixHasher& hasher_;
  std::uint64_t position_;
};

}  // namespace

Status SignedCache::write(std::span<const std::byte> bytes) {
  if (Status written = inner_.write(bytes); !written) return written;
  hasher_.written(position_, bytes.size());
  position_ += bytes.size();
  return success();
}

Status SignedCache::reset() {
  // Before the truncation: a read of the old bytes in flight is then known to be stale.
  hasher_.reset();
  position_ = 0;
  return inner_.reset();
}

Result<std::unique_ptr<CacheWriter>> SignedCache::reopen(std::uint64_t start) {
  Result<std::unique_ptr<CacheWriter>> inner = inner_.reopen(start);
  if (!inner) return inner;
  // Counting begins at `start`: reopened at 4096, a 100-byte write is reported as (4096, 100).
  return std::unique_ptr<CacheWriter>(std::make_unique<SignedWriter>(std::move(*inner), hasher_, start));
}

}  // namespace kavrel
