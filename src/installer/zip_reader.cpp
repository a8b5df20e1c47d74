#include "installer/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <string_view>

#include "installer/cp437.h"
#include "installer/zip_entry_stream.h"
#include "installer/zip_format.h"
#include "support/format.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

using zip::u16;
using zip::u32;
using zip::u64;

// Fills `bytes` from `offset`, or fails with `cut_off` when the file ends first.
Status read_exact_into(const RandomAccessFile& file, std::uint64_t offset, std::span<std::byte> bytes,
                       std::string_view cut_off) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    KAVREL_TRY_ASSIGN(auto n, file.read_at(offset + done, bytes.subspan(done)));
    if (n == 0) return Error(std::string(cut_off));
    done += n;
  }
  return success();
}

// Exactly `size` bytes at `offset`, or `cut_off` when the file ends first.
Result<std::vector<std::byte>> read_exact(const RandomAccessFile& file, std::uint64_t offset, std::size_t size,
                                          std::string_view cut_off) {
  std::vector<std::byte> bytes(size);
  KAVREL_TRY(read_exact_into(file, offset, bytes, cut_off));
  return bytes;
}

// a + b <= limit, without overflow.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return a <= limit && b <= limit - a; }

std::string_view as_chars(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The body of the first extra block with this id, if any. A damaged block list ends the search:
// only the blocks the reader needs are required to be sound.
std::optional<std::span<const std::byte>> find_extra(std::span<const std::byte> extra, std::uint16_t id) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const std::uint16_t block_id = u16(extra, at);
    const std::size_t size = u16(extra, at + 2);
    if (size > extra.size() - at - 4) return std::nullopt;
    if (block_id == id) return extra.subspan(at + 4, size);
    at += 4 + size;
  }
  return std::nullopt;
}

// What the end-of-central-directory records say.
struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end_limit = 0;  // the central directory ends by here (the first end record)
};

Error not_a_zip() { return Error("Not a ZIP archive: no end of central directory record"); }
Error multi_disk() { return Error("ZIP archives split over several disks are not supported"); }

// Finds the end-of-central-directory record, searching back from the end of the file over a
// comment of up to 65,535 bytes, and follows the ZIP64 locator before it.
Result<Directory> read_end_records(const RandomAccessFile& file) {
  const std::uint64_t file_size = file.size();
  if (file_size < zip::kEndOfCentralSize) return not_a_zip();
  const auto tail_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(file_size, zip::kZip64LocatorSize + zip::kEndOfCentralSize + zip::kMaxCommentSize));
  const std::uint64_t tail_start = file_size - tail_size;
  KAVREL_TRY_ASSIGN(auto tail, read_exact(file, tail_start, tail_size, "ZIP archive ends early"));
  const std::span<const std::byte> t(tail);

  // Searching back, the first record whose comment ends exactly at the end of the file and whose
  // central directory ends right before it (or a ZIP64 locator does); failing that the first whose
  // comment ends at the end of the file; failing that the first whose comment fits (bytes were
  // appended to the archive). A comment may itself hold the bytes of an end record.
  std::optional<std::size_t> found, exact, fallback;
  for (std::size_t p = tail_size - zip::kEndOfCentralSize + 1; p-- > 0;) {
    if (u32(t, p) != zip::kEndOfCentralSignature) continue;
    const std::size_t end = p + zip::kEndOfCentralSize + u16(t, p + zip::eocd::kCommentLength);
    if (end > tail_size) continue;
    if (!fallback) fallback = p;
    if (end != tail_size) continue;
    if (!exact) exact = p;
    const std::uint64_t directory_end =
        std::uint64_t{u32(t, p + zip::eocd::kCentralOffset)} + u32(t, p + zip::eocd::kCentralSize);
    const bool locator_before = p >= zip::kZip64LocatorSize && u32(t, p - zip::kZip64LocatorSize) == zip::kZip64LocatorSignature;
    if (directory_end == tail_start + p || locator_before) {
      found = p;
      break;
    }
  }
  if (!found) found = exact;
  if (!found) found = fallback;
  if (!found) return not_a_zip();
  const std::span<const std::byte> e = t.subspan(*found, zip::kEndOfCentralSize);
  const std::uint64_t eocd_pos = tail_start + *found;

  const std::uint16_t disk = u16(e, zip::eocd::kDisk), central_disk = u16(e, zip::eocd::kCentralDisk);
  const std::uint16_t entries_on_disk = u16(e, zip::eocd::kEntriesOnDisk), entries = u16(e, zip::eocd::kEntries);
  const std::uint32_t size = u32(e, zip::eocd::kCentralSize), offset = u32(e, zip::eocd::kCentralOffset);

  Directory dir{entries, size, offset, eocd_pos};
  const bool saturated = disk == zip::kSaturated16 || central_disk == zip::kSaturated16 ||
                         entries_on_disk == zip::kSaturated16 || entries == zip::kSaturated16 ||
                         size == zip::kSaturated32 || offset == zip::kSaturated32;
  bool has_locator = false;
  std::vector<std::byte> locator;
  if (eocd_pos >= zip::kZip64LocatorSize) {
    KAVREL_TRY_ASSIGN(auto bytes, read_exact(file, eocd_pos - zip::kZip64LocatorSize, zip::kZip64LocatorSize,
                                             "ZIP archive ends early"));
    locator = std::move(bytes);
    has_locator = u32(locator, 0) == zip::kZip64LocatorSignature;
  }
  if (!has_locator) {
    if (saturated) return Error("Damaged ZIP archive: the ZIP64 end of central directory locator is missing");
    if (disk != 0 || central_disk != 0 || entries_on_disk != entries) return multi_disk();
    return dir;
  }

  // ZIP64: the record's values replace the 16- and 32-bit ones.
  const std::uint64_t locator_pos = eocd_pos - zip::kZip64LocatorSize;
  if (u32(locator, zip::zip64_locator::kDisk) != 0 || u32(locator, zip::zip64_locator::kDiskCount) > 1)
    return multi_disk();
  const std::uint64_t record_pos = u64(locator, zip::zip64_locator::kRecordOffset);
  const Error damaged("Damaged ZIP64 end of central directory record");
  if (!fits(record_pos, zip::kZip64EndSize, locator_pos)) return damaged;
  KAVREL_TRY_ASSIGN(auto record, read_exact(file, record_pos, zip::kZip64EndSize, "ZIP archive ends early"));
  const std::span<const std::byte> r(record);
  const std::uint64_t record_size = u64(r, zip::zip64_eocd::kRecordSize);
  if (u32(r, 0) != zip::kZip64EndSignature || record_size < zip::kZip64EndSize - 12 ||
      !fits(record_pos + 12, record_size, locator_pos))
    return damaged;
  if (u32(r, zip::zip64_eocd::kDisk) != 0 || u32(r, zip::zip64_eocd::kCentralDisk) != 0 ||
      u64(r, zip::zip64_eocd::kEntriesOnDisk) != u64(r, zip::zip64_eocd::kEntries))
    return multi_disk();
  const std::uint64_t wide_entries = u64(r, zip::zip64_eocd::kEntries);
  const std::uint64_t wide_size = u64(r, zip::zip64_eocd::kCentralSize);
  const std::uint64_t wide_offset = u64(r, zip::zip64_eocd::kCentralOffset);
  // A field that was not saturated must say what the ZIP64 record says.
  if ((entries != zip::kSaturated16 && entries != wide_entries) || (size != zip::kSaturated32 && size != wide_size) ||
      (offset != zip::kSaturated32 && offset != wide_offset))
    return Error("Damaged ZIP archive: the end of central directory record disagrees with the ZIP64 record");
  return Directory{wide_entries, wide_size, wide_offset, record_pos};
}

// The most one central directory entry can take: the fixed part, and a name, an extra field and a
// comment of up to 65,535 bytes each.
constexpr std::size_t kMaxCentralEntrySize = zip::kCentralEntrySize + 3 * 0xFFFF;

// The central directory, read a block at a time as its entries are parsed: read whole, it would be
// held beside the entries made from it (some 3.5 MiB more at 50,000 entries).
class DirectoryBlocks {
 public:
  DirectoryBlocks(const RandomAccessFile& file, const Directory& dir)
      : file_(file), next_offset_(dir.offset), unread_(dir.size) {}

  // The directory from the next entry on: all that is left of it, or at least the most one entry
  // can take.
  Result<std::span<const std::byte>> rest() {
    if (bytes_.size() - at_ < kMaxCentralEntrySize && unread_ > 0) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_));
      at_ = 0;
      const std::size_t kept = bytes_.size();
      const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(unread_, 2 * kMaxCentralEntrySize - kept));
      bytes_.resize(kept + more);
      KAVREL_TRY(read_exact_into(file_, next_offset_, std::span(bytes_).subspan(kept), "ZIP archive ends early"));
      next_offset_ += more;
      unread_ -= more;
    }
    return std::span<const std::byte>(bytes_).subspan(at_);
  }

  void consume(std::size_t n) { at_ += n; }
  bool finished() const { return unread_ == 0 && at_ == bytes_.size(); }

 private:
  const RandomAccessFile& file_;
  std::uint64_t next_offset_;
  std::uint64_t unread_;
  std::vector<std::byte> bytes_;
  std::size_t at_ = 0;  // where the next entry starts in bytes_
};

// One central directory entry as parsed, before the checks across entries.
struct ParsedEntry {
  ZipEntry entry;                 // its name is set once the archive's block of names is complete
  std::string name;
  std::uint16_t name_length = 0;  // of the stored name
};

// The entry name in UTF-8: bit 11 means UTF-8 already; otherwise an Info-ZIP Unicode path field
// that belongs to this very name wins, and CP437 is the rule.
Result<std::string> decode_name(std::span<const std::byte> raw, std::uint16_t flags, std::span<const std::byte> extra,
                                std::size_t index) {
  const std::string_view bytes = as_chars(raw);
  if (bytes.find('\0') != std::string_view::npos)
    return Error(format("Damaged ZIP central directory: the name of entry {} holds a NUL byte", index));
  if (flags & zip::kFlagUtf8) {
    if (!is_valid_utf8(bytes)) return Error(format("ZIP entry name is not valid UTF-8 (entry {})", index));
    return std::string(bytes);
  }
  if (auto up = find_extra(extra, zip::kUnicodePathExtraId); up && up->size() >= 5 && std::to_integer<int>((*up)[0]) == 1) {
    const auto crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(raw.data()), raw.size()));
    const std::string_view utf8 = as_chars(up->subspan(5));
    if (u32(*up, 1) == crc && is_valid_utf8(utf8) && utf8.find('\0') == std::string_view::npos && !utf8.empty())
      return std::string(utf8);
  }
  return cp437_to_utf8(bytes);
}

// Parses the central directory entry at `at`, advancing `at` past it.
Result<ParsedEntry> parse_central_entry(std::span<const std::byte> cd, std::size_t& at, std::size_t index) {
  const Error cut_off(format("Damaged ZIP central directory: entry {} is cut off", index));
  if (cd.size() - at < zip::kCentralEntrySize) return cut_off;
  const std::span<const std::byte> h = cd.subspan(at, zip::kCentralEntrySize);
  if (u32(h, 0) != zip::kCentralEntrySignature)
    return Error(format("Damaged ZIP central directory: entry {} has no signature", index));
  const std::uint16_t flags = u16(h, zip::central::kFlags);
  const std::size_t name_length = u16(h, zip::central::kNameLength);
  const std::size_t extra_length = u16(h, zip::central::kExtraLength);
  const std::size_t comment_length = u16(h, zip::central::kCommentLength);
  if (cd.size() - at - zip::kCentralEntrySize < name_length + extra_length + comment_length) return cut_off;
  const auto raw_name = cd.subspan(at + zip::kCentralEntrySize, name_length);
  const auto extra = cd.subspan(at + zip::kCentralEntrySize + name_length, extra_length);
  at += zip::kCentralEntrySize + name_length + extra_length + comment_length;

  ParsedEntry p;
  ZipEntry& e = p.entry;
  p.name_length = static_cast<std::uint16_t>(name_length);
  e.encrypted = (flags & zip::kFlagEncrypted) != 0;
  e.method = u16(h, zip::central::kMethod);
  e.crc32 = u32(h, zip::central::kCrc);
  e.compressed_size = u32(h, zip::central::kCompressedSize);
  e.uncompressed_size = u32(h, zip::central::kUncompressedSize);
  e.local_header_offset = u32(h, zip::central::kLocalHeaderOffset);
  std::uint32_t disk_start = u16(h, zip::central::kDiskStart);

  // The ZIP64 extra field holds, in this order, exactly the values saturated above.
  const bool wide_uncompressed = e.uncompressed_size == zip::kSaturated32;
  const bool wide_compressed = e.compressed_size == zip::kSaturated32;
  const bool wide_offset = e.local_header_offset == zip::kSaturated32;
  const bool wide_disk = disk_start == zip::kSaturated16;
  if (wide_uncompressed || wide_compressed || wide_offset || wide_disk) {
    const std::size_t needed =
        (wide_uncompressed ? 8u : 0u) + (wide_compressed ? 8u : 0u) + (wide_offset ? 8u : 0u) + (wide_disk ? 4u : 0u);
    const auto z = find_extra(extra, zip::kZip64ExtraId);
    if (!z || z->size() < needed) return Error(format("Damaged ZIP64 extra field (entry {})", index));
    std::size_t f = 0;
    if (wide_uncompressed) e.uncompressed_size = u64(*z, f), f += 8;
    if (wide_compressed) e.compressed_size = u64(*z, f), f += 8;
    if (wide_offset) e.local_header_offset = u64(*z, f), f += 8;
    if (wide_disk) disk_start = u32(*z, f);
  }
  if (disk_start != 0) return multi_disk();

  KAVREL_TRY_ASSIGN(auto name, decode_name(raw_name, flags, extra, index));
  p.name = std::move(name);
  return p;
}

}  // namespace

bool ZipEntry::is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

ZipArchive::ZipArchive(std::shared_ptr<const RandomAccessFile> file, std::vector<char> names,
                       std::vector<ZipEntry> entries, std::vector<Layout> layout)
    : file_(std::move(file)), names_(std::move(names)), entries_(std::move(entries)), layout_(std::move(layout)) {}

Result<ZipArchive> ZipArchive::open(std::shared_ptr<const RandomAccessFile> file) {
  if (!file) return Error("No ZIP archive file");
  KAVREL_TRY_ASSIGN(auto dir, read_end_records(*file));
  if (!fits(dir.offset, dir.size, dir.end_limit))
    return Error("Damaged ZIP archive: the central directory lies beyond the end of the file");
  if (dir.size > kMaxCentralDirectorySize)
    return Error(format("ZIP central directory too large: {} bytes", dir.size));
  // Every entry takes at least the fixed 46 bytes: a larger count is a lie, and would ask for
  // memory the directory cannot justify.
  if (dir.entries > dir.size / zip::kCentralEntrySize)
    return Error(format("Damaged ZIP archive: {} entries cannot fit in a central directory of {} bytes",
                        dir.entries, dir.size));

  DirectoryBlocks cd(*file, dir);
  const auto count = static_cast<std::size_t>(dir.entries);
  std::vector<ZipEntry> entries;
  std::vector<Layout> layout;
  entries.reserve(count);
  layout.reserve(count);
  // The names in one block: room for what the directory holds beside its fixed fields (the stored
  // names, mostly), cut to what was used once they are all in. Until then an entry keeps where its
  // name ends, as the block may move while it grows.
  std::vector<char> names;
  names.reserve(static_cast<std::size_t>(dir.size) - count * zip::kCentralEntrySize);
  std::vector<std::size_t> name_ends;
  name_ends.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    KAVREL_TRY_ASSIGN(const auto rest, cd.rest());
    std::size_t at = 0;
    KAVREL_TRY_ASSIGN(auto parsed, parse_central_entry(rest, at, i));
    cd.consume(at);
    // The smallest room the entry can take: local header, its name (which must match the
    // central one in length) and the compressed data.
    const ZipEntry& e = parsed.entry;
    if (!fits(e.local_header_offset, zip::kLocalHeaderSize + parsed.name_length, dir.offset) ||
        !fits(e.local_header_offset + zip::kLocalHeaderSize + parsed.name_length, e.compressed_size, dir.offset))
      return Error(format("Damaged ZIP archive: the data of {} lies beyond the central directory", parsed.name));
    layout.push_back({dir.offset, parsed.name_length});
    entries.push_back(parsed.entry);
    names.insert(names.end(), parsed.name.begin(), parsed.name.end());
    name_ends.push_back(names.size());
  }
  if (!cd.finished()) return Error("Damaged ZIP archive: the central directory holds more than its entry count");
  names.shrink_to_fit();
  for (std::size_t i = 0, start = 0; i < count; start = name_ends[i++])
    entries[i].name = std::string_view(names.data() + start, name_ends[i] - start);

  // Entries must not share bytes: each one's room ends by the next local header. This refuses
  // archives that expand many entries out of the same data.
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].local_header_offset < entries[b].local_header_offset;
  });
  for (std::size_t k = 0; k + 1 < count; ++k) {
    const ZipEntry& a = entries[order[k]];
    const ZipEntry& b = entries[order[k + 1]];
    const std::uint64_t a_end = a.local_header_offset + zip::kLocalHeaderSize + layout[order[k]].name_length + a.compressed_size;
    if (a_end > b.local_header_offset)
      return Error(format("Damaged ZIP archive: the entries {} and {} overlap", a.name, b.name));
    layout[order[k]].data_limit = b.local_header_offset;
  }
  return ZipArchive(std::move(file), std::move(names), std::move(entries), std::move(layout));
}

Status ZipArchive::check_entry(std::size_t i) const {
  if (i >= entries_.size()) return Error(format("No ZIP entry {}", i));
  const ZipEntry& e = entries_[i];
  if (e.encrypted) return Error("Password required to decrypt file");
  if (e.method != zip::kMethodStored && e.method != zip::kMethodDeflate) return Error("Compression method not supported");
  if (e.method == zip::kMethodStored && e.compressed_size != e.uncompressed_size)
    return Error(format("Damaged ZIP archive: the stored entry {} has differing compressed and uncompressed sizes", e.name));
  return success();
}

Result<std::unique_ptr<ZipEntryReader>> ZipArchive::open_entry(std::size_t i) const {
  KAVREL_TRY(check_entry(i));
  const ZipEntry& e = entries_[i];

  // The local header only tells where the data starts; the central directory is the truth.
  KAVREL_TRY_ASSIGN(auto header,
                    read_exact(*file_, e.local_header_offset, zip::kLocalHeaderSize, "ZIP archive ends early"));
  const std::span<const std::byte> h(header);
  if (u32(h, 0) != zip::kLocalHeaderSignature) return Error(format("Damaged ZIP local header: {}", e.name));
  if (u16(h, zip::local::kMethod) != e.method || u16(h, zip::local::kNameLength) != layout_[i].name_length)
    return Error(format("ZIP local header disagrees with the central directory: {}", e.name));
  const std::uint64_t data_start = e.local_header_offset + zip::kLocalHeaderSize + u16(h, zip::local::kNameLength) +
                                   u16(h, zip::local::kExtraLength);
  if (!fits(data_start, e.compressed_size, layout_[i].data_limit))
    return Error(format("Damaged ZIP archive: the data of {} runs into what follows it", e.name));

  zip::EntryData data{file_, data_start, e.compressed_size, e.uncompressed_size, e.crc32};
  if (e.method == zip::kMethodStored) return zip::stored_entry_reader(std::move(data));
  return zip::deflate_entry_reader(std::move(data));
}

}  // namespace kavrel
