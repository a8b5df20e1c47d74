// ZIP record layouts (APPNOTE 6.3): signatures, fixed sizes, field offsets, and little-endian reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kavrel::zip {

// Values are as u32 reads them, lowest byte first: the bytes 50 4B 03 04 give 0x04034b50.
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;    // "PK\3\4"
inline constexpr std::uint32_t kCentralEntrySignature = 0x02014b50;   // "PK\1\2"
inline constexpr std::uint32_t kEndOfCentralSignature = 0x06054b50;   // "PK\5\6"
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;       // "PK\6\6"
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;   // "PK\6\7"
inline constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50; // "PK\7\8"

// Sizes count from the signature and leave out the variable parts; an entry's data starts at its
// header offset + 30 + name length + extra length.
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralEntrySize = 46;
inline constexpr std::size_t kEndOfCentralSize = 22;
// The record's own size field leaves out its first 12 bytes, so the smallest valid value there is
// 56 - 12 = 44.
inline constexpr std::size_t kZip64EndSize = 56;      // without its extensible data
inline constexpr std::size_t kZip64LocatorSize = 20;
// The comment length is a 16-bit field, which bounds the backward search for the end record.
inline constexpr std::size_t kMaxCommentSize = 0xFFFF;

inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
inline constexpr std::uint16_t kUnicodePathExtraId = 0x7075;  // Info-ZIP's UTF-8 name beside a CP437 one

inline constexpr std::uint16_t kFlagEncrypted = 1u << 0;
inline constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
inline constexpr std::uint16_t kFlagUtf8 = 1u << 11;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

// All ones in a field means the real value is in the ZIP64 data, so a size of exactly 0xFFFFFFFF
// needs ZIP64 too.
inline constexpr std::uint16_t kSaturated16 = 0xFFFF;
inline constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;

// Field offsets within the fixed part of each record.
namespace local {
// The extra length here may differ from the central directory's, so the data start must be
// computed from this one.
inline constexpr std::size_t kFlags = 6, kMethod = 8, kCrc = 14, kCompressedSize = 18, kUncompressedSize = 22,
                             kNameLength = 26, kExtraLength = 28;
}
namespace central {
inline constexpr std::size_t kFlags = 8, kMethod = 10, kCrc = 16, kCompressedSize = 20, kUncompressedSize = 24,
                             kNameLength = 28, kExtraLength = 30, kCommentLength = 32, kDiskStart = 34,
                             kLocalHeaderOffset = 42;
}
namespace eocd {
inline constexpr std::size_t kDisk = 4, kCentralDisk = 6, kEntriesOnDisk = 8, kEntries = 10, kCentralSize = 12,
                             kCentralOffset = 16, kCommentLength = 20;
}
namespace zip64_eocd {
// kRecordSize counts from byte 12. The disk numbers take four bytes, the other fields eight.
inline constexpr std::size_t kRecordSize = 4, kDisk = 16, kCentralDisk = 20, kEntriesOnDisk = 24, kEntries = 32,
                             kCentralSize = 40, kCentralOffset = 48;
}
namespace zip64_locator {
inline constexpr std::size_t kDisk = 4, kRecordOffset = 8, kDiskCount = 16;
}

// Little-endian reads; the caller has checked that the bytes are there.
inline std::uint16_t u16(std::span<const std::byte> b, std::size_t at) {
  // The bytes 34 12 give 0x1234.
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) | std::to_integer<unsigned>(b[at + 1]) << 8);
}
inline std::uint32_t u32(std::span<const std::byte> b, std::size_t at) {
  // Widened before the shift: a uint16_t would promote to int, and a high half of 0x8000 or more
  // would reach its sign bit.
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
inline std::uint64_t u64(std::span<const std::byte> b, std::size_t at) {
  // Shifting a 32-bit value by 32 is undefined, hence the cast first.
  return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

}  // namespace kavrel::zip
