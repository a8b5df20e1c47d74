/*
 * Locates the central directory of a cached package by working back from its last bytes, and takes
 * the file for a whole package when that succeeds. The end record in the tail gives the
 * directory's place itself unless a ZIP64 locator sits right before it; then the ZIP64 end record
 * named there gives it. A place counts only if offset and size meet exactly at the record that
 * follows. Failed reads are errors, while bytes that do not fit give an empty result.
 */
#include "downloader/package_end_check.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "package/package_signature.h"

namespace kavrel {
namespace {

constexpr std::uint32_t kZip64EndSignature = 0x06064b50;      // "PK\6\6"
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;  // "PK\6\7"
constexpr std::size_t kZip64LocatorSize = 20;
// The record's own size field leaves out its first 12 bytes, so a record of just this length holds
// 44 there.
constexpr std::size_t kZip64EndSize = 56;  // without its extensible data

// Goes from the highest byte down: 50 4b 06 07 gives 0x07064b50. The caller keeps `at + width`
// within `bytes`.
std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = v << 8 | bytes[at + i];
  return v;
}

Status read_exactly(CacheReader& reader, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  Result<std::size_t> got = reader.read_at(offset, std::as_writable_bytes(buffer));
  if (!got) return got.take_error();
  if (*got != buffer.size()) return Error("下载缓存比收到的短");
  return success();
}

// Bytes [offset, offset + size) end exactly at `at`: the directory's place, or nothing.
std::optional<DirectoryPlace> ends_at(std::uint64_t offset, std::uint64_t size, std::uint64_t at) {
  // Testing the order first keeps the subtraction from wrapping, and comparing the difference
  // avoids `offset + size`, which 64-bit fields from the file could overflow.
  if (offset <= at && at - offset == size) return DirectoryPlace{offset, at};
  return std::nullopt;
}

}  // namespace

Result<bool> ends_as_package(CacheReader& reader, std::uint64_t size) {
  KAVREL_TRY_ASSIGN(auto place, find_directory(reader, size));
  return place.has_value();
}

Result<std::optional<DirectoryPlace>> find_directory(CacheReader& reader, std::uint64_t size) {
  // The tail find_package_end looks at, and before it the room a ZIP64 locator takes.
  const std::uint64_t tail_size = std::min(size, kPackageTailBytes + kZip64LocatorSize);
  const std::uint64_t tail_start = size - tail_size;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
  KAVREL_TRY(read_exactly(reader, tail_start, tail));
  const std::span<const std::uint8_t> bytes(tail);
  const Result<PackageEnd> end = find_package_end(bytes.last(static_cast<std::size_t>(package_tail_size(size))), size);
  if (!end) return std::optional<DirectoryPlace>();
  const auto record = static_cast<std::size_t>(end->end_record - tail_start);
  if (record < kZip64LocatorSize || read_le(bytes, record - kZip64LocatorSize, 4) != kZip64LocatorSignature)
    return ends_at(read_le(bytes, record + 16, 4), read_le(bytes, record + 12, 4), end->end_record);

  const std::uint64_t locator = end->end_record - kZip64LocatorSize;
  const std::uint64_t zip64_end = read_le(bytes, record - kZip64LocatorSize + 8, 8);
  // The first test keeps the subtraction from wrapping; the second makes sure the fixed part read
  // next lies wholly before the locator.
  if (zip64_end > locator || locator - zip64_end < kZip64EndSize) return std::optional<DirectoryPlace>();
  std::array<std::uint8_t, kZip64EndSize> wide{};
  KAVREL_TRY(read_exactly(reader, zip64_end, wide));
  // Its size field counts what follows the signature and the field itself.
  if (read_le(wide, 0, 4) != kZip64EndSignature || !ends_at(zip64_end + 12, read_le(wide, 4, 8), locator))
    return std::optional<DirectoryPlace>();
  return ends_at(read_le(wide, 48, 8), read_le(wide, 40, 8), zip64_end);
}

}  // namespace kavrel
