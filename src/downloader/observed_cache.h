// A cache file whose bytes others follow as the download writes them, through the one arriving
// file they read: the prefix hasher of a package that must carry the publisher's signature, and the
// extraction that reads the package while it arrives. Every write, of the single connection or of
// a segment, tells it which bytes are now in the file; emptying the file tells it first, and an
// answer that names the size tells it that.
#pragma once

#include <cstdint>
#include <memory>

#include "downloader/cache_file.h"
#include "package/arriving_file.h"

namespace kavrel {

class ObservedCache final : public CacheFile {
 public:
  // `follower` outlives the cache and every writer it reopens.
  ObservedCache(CacheFile& inner, ArrivingFile& follower) : inner_(inner), follower_(follower) {}

  Status write(std::span<const std::byte> bytes) override;
  Status reset() override;
  Status flush() override { return inner_.flush(); }
  Status publish() override { return inner_.publish(); }
  void close() override { inner_.close(); }
  Status make_sparse() override { return inner_.make_sparse(); }
  Result<std::unique_ptr<CacheWriter>> reopen(std::uint64_t start) override;
  Result<std::unique_ptr<CacheReader>> open_reader() override { return inner_.open_reader(); }
  void expect_size(std::uint64_t total) override;
  const std::u16string& final_path() const override { return inner_.final_path(); }

 private:
  CacheFile& inner_;
  ArrivingFile& follower_;
  std::uint64_t position_ = 0;  // of the main writer, as the inner file keeps it
};

}  // namespace kavrel
