// A cache file whose bytes others follow as the download writes them: the prefix hasher of a
// package that must carry the publisher's signature, and the extraction that reads the package
// while it arrives. Every write, of the single connection or of a segment, tells each observer
// which bytes are now in the file; emptying the file tells them first.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "downloader/cache_file.h"

namespace kavrel {

class ObservedCache final : public CacheFile {
 public:
  ObservedCache(CacheFile& inner, std::vector<CacheObserver*> observers)
      : inner_(inner), observers_(std::move(observers)) {}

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
  const std::vector<CacheObserver*> observers_;
  std::uint64_t position_ = 0;  // of the main writer, as the inner file keeps it
};

}  // namespace kavrel
