// The publisher's signature on the game package, as texts and byte ranges: the public key as
// configured, the signature carried in the ZIP archive comment, where the end record lies and which
// bytes are signed. The cryptography itself is the system's (package/package_crypto.h).
//
//   key:       "kavrel-key-v1:ecdsa-p256:" + base64 of the key's DER SubjectPublicKeyInfo
//   signature: the whole archive comment, "kavrel-sig-v1:ecdsa-p256-sha256:" + base64 of r ‖ s over
//              the message (the whole-package form), or signed pieces (package/piece_record.h)
//   message:   the package up to its end record's comment length field, then two zero bytes: the
//              package as it would be with an empty comment, so signing can replace the comment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kavrel {

inline constexpr std::string_view kPackageKeyTag = "kavrel-key-v1:ecdsa-p256:";
inline constexpr std::string_view kPackageSignatureTag = "kavrel-sig-v1:ecdsa-p256-sha256:";
// What every tag of ours begins with: a comment that holds it is meant as a signature.
inline constexpr std::string_view kSignatureTagFamily = "kavrel-sig-";

// The end of central directory record without its comment, and the longest comment.
inline constexpr std::uint64_t kEndRecordSize = 22;
inline constexpr std::uint64_t kMaxCommentLength = 65535;
// The last bytes of a package that can hold its end record: the only part of the message that is
// not known to be signed before the package's end is seen.
inline constexpr std::uint64_t kPackageTailBytes = kEndRecordSize + kMaxCommentLength;

using EcPoint = std::array<std::uint8_t, 64>;       // X ‖ Y of a P-256 point, big-endian
using RawSignature = std::array<std::uint8_t, 64>;  // r ‖ s, big-endian
using Sha256Value = std::array<std::uint8_t, 32>;

struct PackageKey {
  EcPoint point;
  bool operator==(const PackageKey&) const = default;
};

// The 91-byte DER SubjectPublicKeyInfo of a P-256 key (what `openssl pkey -pubout` encodes).
std::array<std::uint8_t, 91> public_key_der(const EcPoint& point);

// The key text's form and its point on the curve, which Wine's import of a key does not check.
// Errors name what is wrong ("缺少 kavrel-key-v1:ecdsa-p256: 前缀", "base64 编码无效", ...,
// "公钥的点不在 P-256 曲线上").
Result<PackageKey> parse_package_key(std::string_view text);
std::string format_package_key(const PackageKey& key);

inline constexpr std::string_view kUnsignedPackage = "游戏包没有签名";
inline constexpr std::string_view kMalformedSignature = "游戏包签名格式错误";
inline constexpr std::string_view kEndRecordMismatch = "游戏包的结束记录与文件长度不符";
inline constexpr std::string_view kSignatureMismatch = "签名与发布者公钥不符";
inline constexpr std::string_view kSignatureCheckFailed = "游戏包签名校验失败";

// "游戏包签名格式错误" over `cause`, the fault.
Error malformed_signature(std::string cause);

// Whether the archive comment is meant as a signature: it holds a tag of ours (kSignatureTagFamily).
bool meant_as_signature(std::string_view comment);

// The archive comment as a signature of the whole-package form (either form: parse_package_signature
// in package/signature_comment.h): "游戏包没有签名" for a comment not meant as one (an empty
// one included); "游戏包签名格式错误" (with the fault as its cause) for a tag of another version,
// text before or after the tag, several tags, bad base64 or a signature of the wrong length.
Result<RawSignature> parse_signature_comment(std::string_view comment);
std::string format_signature_comment(const RawSignature& signature);

// Where a package of `size` bytes ends: its end record and comment.
struct PackageEnd {
  std::uint64_t end_record = 0;  // offset of "PK\5\6"
  std::uint16_t comment_length = 0;
  // The offset of the comment length field: the signed bytes of the file end here.
  std::uint64_t message_end() const { return end_record + 20; }
  std::uint64_t comment_offset() const { return end_record + kEndRecordSize; }
};

// How many of the last bytes of a package of `size` bytes find_package_end needs.
inline std::uint64_t package_tail_size(std::uint64_t size) { return size < kPackageTailBytes ? size : kPackageTailBytes; }

// `tail`: the last package_tail_size(size) bytes. The record nearest the end whose comment reaches
// exactly to the end of the file; none such is "游戏包的结束记录与文件长度不符".
Result<PackageEnd> find_package_end(std::span<const std::uint8_t> tail, std::uint64_t size);

// SHA-256 fed piece by piece: the system's (package/package_crypto.h), a recording double in tests.
class Sha256Digest {
 public:
  virtual ~Sha256Digest() = default;
  virtual Status update(std::span<const std::byte> bytes) = 0;
  // The digest of everything fed; the object is spent afterwards.
  virtual Result<Sha256Value> finish() = 0;
};

using DigestFactory = std::function<Result<std::unique_ptr<Sha256Digest>>()>;

// The SHA-256 of `bytes`, through a digest from `make_digest`.
Result<Sha256Value> sha256_of(const DigestFactory& make_digest, std::span<const std::uint8_t> bytes);

// The publisher's key over a digest: kSignatureMismatch when the signature is not the key's.
using SignatureVerifier = std::function<Status(const Sha256Value& digest, const RawSignature& signature)>;

// The two zero bytes that stand for an empty comment's length at the end of the message.
inline constexpr std::array<std::uint8_t, 2> kEmptyCommentLength{0, 0};

}  // namespace kavrel
