// Signed pieces: the package's message (package/package_signature.h) cut into pieces of a whole
// number of MiB, and the record the publisher signs, the list of the pieces' SHA-256 values.
//
//   record R:  "kavrel-pieces-v2" ‖ L (8 bytes) ‖ P (4 bytes) ‖ N SHA-256 values, big-endian
//   comment:   "kavrel-sig-v2:ecdsa-p256-sha256-pieces:" + base64(R) + ":" + base64(r ‖ s), the
//              signature ECDSA P-256 with SHA-256 over R
//
// L is the message's length (the end record's offset + 22), P the piece size, N = ⌈L / P⌉; piece i
// is the message's bytes [i·P, min((i + 1)·P, L)), the last one shorter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/package_signature.h"
#include "support/error.h"

namespace kavrel {

inline constexpr std::string_view kPiecesSignatureTag = "kavrel-sig-v2:ecdsa-p256-sha256-pieces:";
inline constexpr std::string_view kPieceRecordTag = "kavrel-pieces-v2";
inline constexpr std::uint64_t kPieceUnit = 1u << 20;  // a piece size is a whole number of these
inline constexpr std::size_t kPieceRecordHeader = 28;  // the tag, L and P
inline constexpr std::uint64_t kMaxPieceSize = 0xFFFFFFFFu / kPieceUnit * kPieceUnit;  // P has 4 bytes

// Where the pieces of a message of `message_length` bytes lie.
struct PieceLayout {
  std::uint64_t message_length = 0;  // L
  std::uint64_t piece_size = 0;      // P, not zero
  std::uint64_t piece_count() const { return message_length / piece_size + (message_length % piece_size != 0); }
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
  };
  Range piece_range(std::uint64_t i) const;
  bool operator==(const PieceLayout&) const = default;
};

// The signer's P: the least whole MiB that cuts a message of `length` bytes into at most 1024 pieces.
std::uint64_t signer_piece_size(std::uint64_t length);

// "第 2 块（字节 2097152–3145727）": piece i by its number and its bytes.
std::string describe_piece(const PieceLayout& layout, std::uint64_t i);

// A record R and the signature over it, as the comment carries them, of a well-formed shape.
class PieceRecord {
 public:
  // The text after the tag: the two base64 parts, then R's form. Errors: "游戏包签名格式错误" over
  // the fault ("分块签名应为块记录与签名两段，以一个冒号分隔", "块记录的 base64 编码无效", a piece
  // size that is not a whole MiB, an L shorter than an end record, R's length against its pieces...).
  static Result<PieceRecord> parse(std::string_view after_tag);
  // R of `layout` with the pieces' digests, as the signer writes it.
  static std::vector<std::uint8_t> encode(const PieceLayout& layout, std::span<const Sha256Value> digests);

  const PieceLayout& layout() const { return layout_; }
  PieceLayout::Range piece_range(std::uint64_t i) const { return layout_.piece_range(i); }
  std::uint64_t piece_count() const { return layout_.piece_count(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }  // R: what the signature is over
  const RawSignature& signature() const { return signature_; }

  // Whether R covers the package's own message ("分块签名覆盖 {} 字节，游戏包到注释为止有 {} 字节").
  Status check_length(std::uint64_t message_length) const;
  // Whether piece i's digest is the one R holds ("第 {} 块（字节 {}–{}）与签名不符").
  Status check_piece(std::uint64_t i, const Sha256Value& digest) const;

 private:
  PieceRecord(std::vector<std::uint8_t> bytes, PieceLayout layout, const RawSignature& signature)
      : bytes_(std::move(bytes)), layout_(layout), signature_(signature) {}

  std::vector<std::uint8_t> bytes_;
  PieceLayout layout_;
  RawSignature signature_;
};

// The whole comment for R and the signature over it.
std::string format_pieces_comment(std::span<const std::uint8_t> record, const RawSignature& signature);

}  // namespace kavrel
