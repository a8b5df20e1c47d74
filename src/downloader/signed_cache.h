// The cache file of a download whose package must carry the publisher's signature: every write,
// of the single connection or of a segment, tells the prefix hasher which bytes are now in the
// file, and emptying the file starts the hash over.
#pragma once

#include <cstdint>
#include <memory>

#include "downloader/cache_file.h"
#include "downloader/prefix_hasher.h"

namespace kavrel {

class SignedCache final : public CacheFile {
 public:
  SignedCache(CacheFile& inner, PrefixHasher& hasher) : inner_(inner), hasher_(hasher) {}

  Status write(std::span<const std::byte> bytes) override;
  Status reset() override;
  Status flush() override { return inner_.flush(); }
  Status publish() override { return inner_.publish(); }
  void close() override { inner_.close(); }
  Status make_sparse() override { return inner_.make_sparse(); }
  Result<std::unique_ptr<CacheWriter>> reopen(std::uint64_t start) override;
  Result<std::unique_ptr<CacheReader>> open_reader() override { return inner_.open_reader(); }
  const std::u16string& final_path() const override { return inner_.final_path(); }

 private:
  CacheFile& inner_;
  PrefixHasher& hasher_;
  std::uint64_t position_ = 0;  // of the main writer, as the inner file keeps it
};

}  // namespace kavrel
