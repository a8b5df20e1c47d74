// The data streams behind ZipArchive::open_entry (ZipEntryReader): stored bytes and raw deflate,
// each checked for its declared size and CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "installer/random_access_file.h"
#include "support/error.h"

namespace kavrel {

// Streams one entry's data, decompressed; the CRC-32 is checked when the end is reached.
class ZipEntryReader {
 public:
  virtual ~ZipEntryReader() = default;
  // The next bytes of the entry; 0 at the end (after the size and CRC-32 checks passed).
  virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
};

}  // namespace kavrel

namespace kavrel::zip {

// Where one entry's data lies and what it must decode to.
struct EntryData {
  std::shared_ptr<const RandomAccessFile> file;
  std::uint64_t offset = 0;  // first byte of the (compressed) data
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
};

// Compressed data is read in blocks of this size: few, large reads of the archive file.
inline constexpr std::size_t kReadBlockSize = 256 * 1024;

std::unique_ptr<ZipEntryReader> stored_entry_reader(EntryData data);
Result<std::unique_ptr<ZipEntryReader>> deflate_entry_reader(EntryData data);

}  // namespace kavrel::zip
