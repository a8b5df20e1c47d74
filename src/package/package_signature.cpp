/*
 * Converts public keys and signatures between tagged base64 texts and fixed-size arrays, and
 * locates the ZIP end record in a package's last bytes. Both parsers check the tag, the base64 and
 * the decoded length before they copy, because the target arrays cannot grow. A key must also
 * match a fixed DER prefix and lie on the curve. No state is kept between calls, and hashing runs
 * through a digest that the caller's factory supplies.
 */
#include "package/package_signature.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "package/p256_point.h"
#include "support/base64.h"
#include "support/format.h"

namespace kavrel {
namespace {

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (66 bytes, no unused bits) }
constexpr std::array<std::uint8_t, 26> kSpkiPrefix{0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                   0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                   0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
// Stands between the prefix and the coordinates. With the prefix's final unused-bits byte and the
// 64 bytes of the point it makes up the 66 bytes of the BIT STRING.
constexpr std::uint8_t kUncompressedPoint = 0x04;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Starts at the highest byte and shifts down to the lowest: 50 4b 05 06 reads as 0x06054b50. The
// caller keeps at + width within `bytes`, and a width above 4 would overflow the result.
std::uint32_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = v << 8 | bytes[at + i];
  return v;
}

}  // namespace

Error malformed_signature(std::string cause) { return Error(std::string(kMalformedSignature), Error(std::move(cause))); }

std::array<std::uint8_t, 91> public_key_der(const EcPoint& point) {
  std::array<std::uint8_t, 91> der{};
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin());
  der[kSpkiPrefix.size()] = kUncompressedPoint;
  std::copy(point.begin(), point.end(), der.begin() + kSpkiPrefix.size() + 1);
  return der;
}

Result<PackageKey> parse_package_key(std::string_view text) {
  if (!starts_with(text, kPackageKeyTag)) return Error(format("缺少 {} 前缀", kPackageKeyTag));
  const std::optional<std::vector<std::uint8_t>> der = base64_decode(text.substr(kPackageKeyTag.size()));
  if (!der) return Error("base64 编码无效");
  if (der->size() != 91) return Error(format("公钥长度为 {} 字节，应为 91 字节", der->size()));
  // One comparison settles the algorithm, the curve and the DER lengths, so no DER parser is
  // needed. The size check above keeps it within the decoded bytes.
  if (!std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der->begin()))
    return Error("不是 P-256 曲线的 ECDSA 公钥");
  if ((*der)[kSpkiPrefix.size()] != kUncompressedPoint) return Error("公钥不是未压缩的点");
  PackageKey key{};
  std::copy(der->begin() + kSpkiPrefix.size() + 1, der->end(), key.point.begin());
  KAVREL_TRY(check_p256_point(key.point));
  return key;
}

std::string format_package_key(const PackageKey& key) {
  return std::string(kPackageKeyTag) + base64_encode(public_key_der(key.point));
}

bool meant_as_signature(std::string_view comment) { return comment.find(kSignatureTagFamily) != std::string_view::npos; }

Result<RawSignature> parse_signature_comment(std::string_view comment) {
  // The tag family is looked for anywhere in the comment, so a damaged or misplaced signature is
  // reported as malformed and not as a missing one.
  if (!meant_as_signature(comment)) return Error(std::string(kUnsignedPackage));
  if (comment.find(kSignatureTagFamily) != 0) return malformed_signature("签名前有多余内容");
  // The first tag is known to be at 0, so a search from 1 finds a second one.
  if (comment.find(kSignatureTagFamily, 1) != std::string_view::npos) return malformed_signature("注释中有多个签名");
  if (!starts_with(comment, kPackageSignatureTag)) return malformed_signature("未知的签名版本或算法");
  const std::optional<std::vector<std::uint8_t>> raw = base64_decode(comment.substr(kPackageSignatureTag.size()));
  if (!raw) return malformed_signature("签名的 base64 编码无效或签名后有多余内容");
  if (raw->size() != 64) return malformed_signature(format("签名长度为 {} 字节，应为 64 字节", raw->size()));
  RawSignature signature{};
  std::copy(raw->begin(), raw->end(), signature.begin());
  return signature;
}

std::string format_signature_comment(const RawSignature& signature) {
  return std::string(kPackageSignatureTag) + base64_encode(signature);
}

Result<Sha256Value> sha256_of(const DigestFactory& make_digest, std::span<const std::uint8_t> bytes) {
  KAVREL_TRY_ASSIGN(const std::unique_ptr<Sha256Digest> digest, make_digest());
  KAVREL_TRY(digest->update(std::as_bytes(bytes)));
  return digest->finish();
}

Result<PackageEnd> find_package_end(std::span<const std::uint8_t> tail, std::uint64_t size) {
  // The offsets returned are tail_start plus a position in the tail, which is right for a tail of
  // exactly this length.
  if (tail.size() != package_tail_size(size)) return Error(std::string(kEndRecordMismatch));
  const std::uint64_t tail_start = size - tail.size();
  // From the end: a comment may itself hold bytes that look like an end record.
  constexpr std::size_t record_size{kEndRecordSize};  // bounded: a constant the braces refuse unless it fits
  // `at` starts one past the last position that leaves room for 22 bytes, as the condition
  // decrements it before use. A tail of 22 bytes tries position 0, a shorter one tries none, and
  // the reads up to at + 21 stay inside.
  for (std::size_t at = tail.size() < record_size ? 0 : tail.size() - record_size + 1; at-- > 0;) {
    if (read_le(tail, at, 4) != 0x06054b50) continue;
    const std::uint32_t comment_length = read_le(tail, at + 20, 2);
    // In a tail of 32 bytes, a record at 0 with a comment length of 10 fits, as 0 + 22 + 10 = 32.
    // With any other length the signature bytes count as chance data and the search goes on
    // towards the front.
    if (at + kEndRecordSize + comment_length == tail.size())
      return PackageEnd{tail_start + at, static_cast<std::uint16_t>(comment_length)};
  }
  return Error(std::string(kEndRecordMismatch));
}

}  // namespace kavrel
