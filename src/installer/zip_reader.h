// A strict reader of ZIP and ZIP64 archives: the central directory, and the data of stored and
// deflate entries with their CRC-32 check. Archives come from servers, so every field is checked
// against the file and against the others; memory is bounded by the central directory (capped)
// plus a constant per open entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "installer/random_access_file.h"
#include "installer/zip_entry_stream.h"
#include "package/fetch_ranges.h"
#include "support/error.h"

namespace kavrel {

// Held for every entry of the archive, so kept small: the widest fields first, and the name a view
// into the archive's one block of names (a string each cost some 40 bytes more per entry).
struct ZipEntry {
  std::string_view name;         // UTF-8: flag bit 11 → as stored (validated UTF-8), else decoded from CP437;
                                 // valid as long as its archive
  std::uint64_t compressed_size = 0, uncompressed_size = 0, local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;      // 0 stored, 8 deflate
  bool encrypted = false;
  bool is_directory() const;     // name ends with '/' or '\\'
};

class ZipArchive {
 public:
  // Reads the end-of-central-directory record (ZIP64 included) and the whole central directory.
  static Result<ZipArchive> open(std::shared_ptr<const RandomAccessFile> file);

  // Moved, never copied: the entries' names point into this archive's block of names.
  ZipArchive(ZipArchive&&) = default;
  ZipArchive& operator=(ZipArchive&&) = default;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  std::size_t size() const { return entries_.size(); }
  const ZipEntry& entry(std::size_t i) const { return entries_.at(i); }

  // A reader of entry i's data. Errors: "Password required to decrypt file", "Compression method
  // not supported", a damaged local header or one that disagrees with the central directory, data
  // beyond the file or overlapping what follows it, a stored entry whose two sizes differ.
  // Readers of one archive may be used on different threads at once.
  Result<std::unique_ptr<ZipEntryReader>> open_entry(std::size_t i) const;
  // What open_entry refuses by the central directory alone, without reading the local header.
  Status check_entry(std::size_t i) const;

  // The bytes of entry i's record, which open_entry reads: from its local header up to the next
  // record or the central directory (a data descriptor, if any, included).
  ByteRange record(std::size_t i) const { return {entries_.at(i).local_header_offset, layout_.at(i).data_limit}; }

 private:
  // Per entry, what the central directory says about its local record.
  struct Layout {
    std::uint64_t data_limit = 0;    // its data ends by here: the next local header or the central directory
    std::uint16_t name_length = 0;   // of the stored name; the local header must agree
  };

  ZipArchive(std::shared_ptr<const RandomAccessFile> file, std::vector<char> names, std::vector<ZipEntry> entries,
             std::vector<Layout> layout);

  std::shared_ptr<const RandomAccessFile> file_;
  std::vector<char> names_;  // every entry's name, one after another; a move keeps the block where it is
  std::vector<ZipEntry> entries_;
  std::vector<Layout> layout_;
};

// The largest central directory the reader loads: far above any game package, and a bound on the
// memory a hostile archive can make it use.
inline constexpr std::uint64_t kMaxCentralDirectorySize = 64ull << 20;

}  // namespace kavrel
