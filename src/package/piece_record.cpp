/*
 * Converts signed piece records between comment text, bytes and layout. parse() establishes the
 * form that the other methods rely on: a usable piece size and exactly one digest for each piece,
 * which lets check_piece() find a digest by arithmetic alone. It judges form only and carries the
 * signature along for its callers; check_length() and check_piece() then compare the record with
 * the actual package.
 */
#include "package/piece_record.h"

#include <algorithm>
#include <optional>

#include "support/base64.h"
#include "support/format.h"

namespace kavrel {
namespace {

constexpr std::size_t kDigestSize = std::tuple_size_v<Sha256Value>;

std::uint64_t read_be(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | bytes[at + i];
  return v;
}

// Most significant byte first, dropping bits above the width: 0x100000 in 4 bytes becomes 00 10 00
// 00.
void append_be(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Expects i below piece_count(). With L = 2621440 and P = 1048576, piece 2 is [2097152, 2621440).
PieceLayout::Range PieceLayout::piece_range(std::uint64_t i) const {
  const std::uint64_t start = i * piece_size;
  return {start, std::min(start + piece_size, message_length)};
}

std::uint64_t signer_piece_size(std::uint64_t length) {
  // Both divisions round up through the remainder, since adding 1023 first could overflow. A
  // length of 1610612736 gives 1572864 per piece, rounded to 2 MiB, hence 768 pieces. The final
  // max matters only for length 0.
  const std::uint64_t per_piece = length / 1024 + (length % 1024 != 0);
  const std::uint64_t whole = (per_piece / kPieceUnit + (per_piece % kPieceUnit != 0)) * kPieceUnit;
  return std::max(kPieceUnit, whole);
}

std::string describe_piece(const PieceLayout& layout, std::uint64_t i) {
  const PieceLayout::Range range = layout.piece_range(i);
  return format("第 {} 块（字节 {}–{}）", i, range.start, range.end - 1);
}

Result<PieceRecord> PieceRecord::parse(std::string_view after_tag) {
  const std::size_t colon = after_tag.find(':');
  if (colon == std::string_view::npos || after_tag.find(':', colon + 1) != std::string_view::npos)
    return malformed_signature("分块签名应为块记录与签名两段，以一个冒号分隔");
  std::optional<std::vector<std::uint8_t>> record = base64_decode(after_tag.substr(0, colon));
  if (!record) return malformed_signature("块记录的 base64 编码无效");
  const std::optional<std::vector<std::uint8_t>> raw = base64_decode(after_tag.substr(colon + 1));
  if (!raw) return malformed_signature("签名的 base64 编码无效或签名后有多余内容");
  if (raw->size() != RawSignature().size())
    return malformed_signature(format("签名长度为 {} 字节，应为 64 字节", raw->size()));
  if (record->size() < kPieceRecordHeader)
    return malformed_signature(format("块记录长度为 {} 字节，短于 28 字节的记录头", record->size()));
  if (!std::equal(kPieceRecordTag.begin(), kPieceRecordTag.end(), record->begin()))
    return malformed_signature(format("块记录不以 {} 开头", kPieceRecordTag));
  // L follows the 16-byte tag and P follows L; the header length check above keeps both reads in
  // bounds.
  const PieceLayout layout{read_be(*record, 16, 8), read_be(*record, 24, 4)};
  // Has to come before piece_count(), which divides by the piece size.
  if (layout.piece_size < kPieceUnit || layout.piece_size % kPieceUnit != 0)
    return malformed_signature(format("块大小 {} 字节不是至少 1 MiB 的整 MiB 数", layout.piece_size));
  if (layout.message_length < kEndRecordSize)
    return malformed_signature(format("签名覆盖的长度 {} 字节短于 ZIP 结束记录", layout.message_length));
  // N is at most 2^44 here: 28 + 32·N does not overflow.
  const std::uint64_t count = layout.piece_count();
  // For L = 2621440 and P = 1048576 there are 3 pieces, so 28 + 96 = 124 bytes.
  const std::uint64_t expected = kPieceRecordHeader + kDigestSize * count;
  if (record->size() != expected)
    return malformed_signature(format("块记录长度为 {} 字节；{} 字节按每块 {} 字节分为 {} 块，应为 {} 字节",
                                      record->size(), layout.message_length, layout.piece_size, count, expected));
  RawSignature signature{};
  std::copy(raw->begin(), raw->end(), signature.begin());
  return PieceRecord(std::move(*record), layout, signature);
}

// The caller gives one digest for each piece, in order, and a piece size that fits 4 bytes;
// parse() refuses a record whose size disagrees with its layout.
std::vector<std::uint8_t> PieceRecord::encode(const PieceLayout& layout, std::span<const Sha256Value> digests) {
  std::vector<std::uint8_t> out(kPieceRecordTag.begin(), kPieceRecordTag.end());
  out.reserve(kPieceRecordHeader + kDigestSize * digests.size());
  append_be(out, layout.message_length, 8);
  append_be(out, layout.piece_size, 4);
  for (const Sha256Value& digest : digests) out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// parse() can only hold L against the record's own size; this holds it against the package.
Status PieceRecord::check_length(std::uint64_t message_length) const {
  if (message_length == layout_.message_length) return success();
  return Error(format("分块签名覆盖 {} 字节，游戏包到注释为止有 {} 字节", layout_.message_length, message_length));
}

Status PieceRecord::check_piece(std::uint64_t i, const Sha256Value& digest) const {
  const std::size_t at = kPieceRecordHeader + static_cast<std::size_t>(i) * kDigestSize;
  // The index test comes first so that an i past the last piece never reaches the bytes and ends
  // as a mismatch.
  if (i < piece_count() && std::equal(digest.begin(), digest.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at)))
    return success();
  return Error(describe_piece(layout_, i) + "与签名不符");
}

// The tag ends in its own colon, so the text after it holds just the one that parse() splits at.
std::string format_pieces_comment(std::span<const std::uint8_t> record, const RawSignature& signature) {
  return std::string(kPiecesSignatureTag) + base64_encode(record) + ":" + base64_encode(signature);
}

}  // namespace kavrel
