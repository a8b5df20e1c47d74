// A ZIP writer for the package layout (check/package_layout.h): local records with their sizes and
// CRC-32 in place (the header is written again once the data is known), deflate kept only where it
// saves enough, ZIP64 where a value passes the 32-bit fields, an empty archive comment. Data passes
// through in pieces: memory is one piece and the central directory's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "check/package_layout.h"
#include "support/error.h"

namespace kavrel {

// Where the package goes: appended to, with a header written again and the tail cut off.
class PackageSink {
 public:
  virtual ~PackageSink() = default;
  virtual Status write(std::span<const std::byte> bytes) = 0;
  virtual Status write_at(std::uint64_t offset, std::span<const std::byte> bytes) = 0;
  virtual Status cut_at(std::uint64_t offset) = 0;  // the end moves back to `offset`
  virtual std::uint64_t position() const = 0;        // the end
};

// A file's bytes, from the start each time it is opened.
class ItemReader {
 public:
  virtual ~ItemReader() = default;
  virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;  // 0 at the end
};
using OpenItem = std::function<Result<std::unique_ptr<ItemReader>>(const PackItem&)>;

class ZipWriter {
 public:
  explicit ZipWriter(PackageSink& sink) : sink_(sink) {}

  // Appends one entry; a file is read through `open` (twice when it ends up stored). A file whose
  // bytes are not `item.size` or differ between the readings: "无法打包：{name} 在打包时改变了...";
  // a name of more than 65,535 bytes: "无法打包：{its start}… 的路径超过 65535 字节，ZIP 无法保存".
  Status add(const PackItem& item, const OpenItem& open);
  // The central directory and the end records.
  Status finish();

 private:
  struct Written {
    std::string name;
    std::uint64_t size = 0, compressed = 0, offset = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    bool folder = false;
  };

  Result<std::uint32_t> copy(const PackItem& item, const OpenItem& open, bool deflate);

  PackageSink& sink_;
  std::vector<Written> written_;
};

}  // namespace kavrel
