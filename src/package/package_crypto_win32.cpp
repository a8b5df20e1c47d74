/*
 * Puts CNG's hashing, key import, verification, key generation and signing behind the project's
 * Result and Status types. Keys enter CNG as blobs that ecc_blob lays out and import_key loads;
 * checking, verifying and signing share that path and import the key afresh on each call. Handles
 * are opened per operation and owned by wrapper objects, and a hash or key has to be released
 * before the algorithm it came from. A negative NTSTATUS is a failure and becomes an error that
 * names the step.
 */
#include "package/package_crypto.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/cng.h"

namespace kavrel {
namespace {

constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000);  // STATUS_INVALID_SIGNATURE
constexpr ULONG kCoordinate = 32;

// CNG declares its input buffers as non-const pointers; the cast is for buffers that a call reads,
// not for its outputs.
PUCHAR bytes_in(const void* p) { return static_cast<PUCHAR>(const_cast<void*>(p)); }

class CngSha256 final : public Sha256Digest {
 public:
  CngSha256(const CngApi* api, CngAlgorithm algorithm, CngHash hash)
      : api_(api), algorithm_(std::move(algorithm)), hash_(std::move(hash)) {}

  Status update(std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      // CNG takes the length as a 32-bit ULONG while a span may be longer, so the input goes in
      // slices of at most 1 GiB: 2.5 GiB takes three calls. An empty span makes no call and
      // succeeds.
      const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (NTSTATUS s = api_->hash_data(hash_.get(), bytes_in(bytes.data()), n, 0); s < 0)
        return cng_error("计算 SHA-256", s);
      bytes = bytes.subspan(n);
    }
    return success();
  }

  Result<Sha256Value> finish() override {
    Sha256Value value{};
    // The hash was created without the reusable flag, so after this call the object can take no
    // more data.
    if (NTSTATUS s = api_->finish_hash(hash_.get(), value.data(), value.size(), 0); s < 0)
      return cng_error("计算 SHA-256", s);
    return value;
  }

 private:
  const CngApi* api_;
  CngAlgorithm algorithm_;  // outlives the hash: declared first
  CngHash hash_;
};

// BCRYPT_ECCKEY_BLOB and the coordinates (and the scalar) after it.
std::vector<std::uint8_t> ecc_blob(ULONG magic, const EcPoint& point, const EcPrivateScalar* d) {
  const BCRYPT_ECCKEY_BLOB header{magic, kCoordinate};
  // The header is 8 bytes, so a public blob has 8 + 64 = 72 bytes and a private one 8 + 64 + 32 =
  // 104. The parts follow one another without padding, as CNG expects.
  std::vector<std::uint8_t> blob(sizeof header + point.size() + (d ? d->size() : 0));
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, point.data(), point.size());
  if (d) std::memcpy(blob.data() + sizeof header + point.size(), d->data(), d->size());
  return blob;
}

// An imported key together with the algorithm handle it depends on, so that a caller can hold or
// drop both as one.
struct EcdsaKey {
  const CngApi* api;
  CngAlgorithm algorithm;
  CngKey key;  // after the algorithm: released first
};

// `type` has to agree with the magic in the blob's header: the public magic goes with the public
// blob type, the private magic with the private one.
Result<EcdsaKey> import_key(const std::vector<std::uint8_t>& blob, const wchar_t* type) {
  KAVREL_TRY_ASSIGN(const CngApi* api, cng_api());
  KAVREL_TRY_ASSIGN(CngAlgorithm algorithm, open_cng_algorithm(api, BCRYPT_ECDSA_P256_ALGORITHM));
  BCRYPT_KEY_HANDLE key = nullptr;
  if (NTSTATUS s = api->import_key_pair(algorithm.get(), nullptr, type, &key, bytes_in(blob.data()),
                                        static_cast<ULONG>(blob.size()), 0);
      s < 0)
    return cng_error("导入 ECDSA P-256 密钥", s);
  // The raw handle gets its owner here, after the import succeeded; a failed import has produced
  // no handle to release.
  return EcdsaKey{api, std::move(algorithm), CngKey(key, {api})};
}

}  // namespace

Result<std::unique_ptr<Sha256Digest>> create_sha256() {
  KAVREL_TRY_ASSIGN(const CngApi* api, cng_api());
  KAVREL_TRY_ASSIGN(CngAlgorithm algorithm, open_cng_algorithm(api, BCRYPT_SHA256_ALGORITHM));
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The system keeps the hash object itself (Windows 7 and later).
  if (NTSTATUS s = api->create_hash(algorithm.get(), &hash, nullptr, 0, nullptr, 0, 0); s < 0)
    return cng_error("创建 SHA-256", s);
  return std::unique_ptr<Sha256Digest>(std::make_unique<CngSha256>(api, std::move(algorithm), CngHash(hash, {api})));
}

Status check_package_key(const PackageKey& key) {
  // The import is itself the check. The key it yields is dropped at once, and a refusal is
  // returned as the error.
  KAVREL_TRY(import_key(ecc_blob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, key.point, nullptr), BCRYPT_ECCPUBLIC_BLOB));
  return success();
}

Status verify_package_signature(const PackageKey& key, const Sha256Value& digest, const RawSignature& signature) {
  KAVREL_TRY_ASSIGN(const EcdsaKey imported,
                    import_key(ecc_blob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, key.point, nullptr), BCRYPT_ECCPUBLIC_BLOB));
  // ECDSA has no padding, hence the null padding info. CNG takes the signature as r and s side by
  // side, which is how RawSignature holds it, so no DER conversion is needed.
  const NTSTATUS s = imported.api->verify_signature(imported.key.get(), nullptr, bytes_in(digest.data()),
                                                    digest.size(), bytes_in(signature.data()), signature.size(), 0);
  // Tested before the general case because this status is negative too; below it, a wrong
  // signature would be reported as a system error.
  if (s == kInvalidSignature) return Error(std::string(kSignatureMismatch));
  if (s < 0) return cng_error("校验 ECDSA 签名", s);
  return success();
}

Result<EcKeyPair> generate_package_key_pair() {
  KAVREL_TRY_ASSIGN(const CngApi* api, cng_api());
  KAVREL_TRY_ASSIGN(const CngAlgorithm algorithm, open_cng_algorithm(api, BCRYPT_ECDSA_P256_ALGORITHM));
  BCRYPT_KEY_HANDLE raw = nullptr;
  if (NTSTATUS s = api->generate_key_pair(algorithm.get(), &raw, 256, 0); s < 0)
    return cng_error("生成 ECDSA P-256 密钥", s);
  // Owned before it is finalized, so that each early return below releases the handle.
  const CngKey key(raw, {api});
  // CNG does not let a generated key be used or exported until it is finalized.
  if (NTSTATUS s = api->finalize_key_pair(key.get(), 0); s < 0) return cng_error("生成 ECDSA P-256 密钥", s);
  std::array<std::uint8_t, sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kCoordinate> blob{};
  ULONG written = 0;
  if (NTSTATUS s = api->export_key(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(), blob.size(), &written, 0);
      s < 0)
    return cng_error("导出 ECDSA P-256 密钥", s);
  BCRYPT_ECCKEY_BLOB header{};
  std::memcpy(&header, blob.data(), sizeof header);
  // The copies below cut the blob at fixed offsets, X and Y at 8 and the scalar at 72, which holds
  // for exactly this size, magic and coordinate length.
  if (written != blob.size() || header.dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC || header.cbKey != kCoordinate)
    return Error("导出 ECDSA P-256 密钥失败：系统给出的密钥格式不符");
  EcKeyPair pair{};
  std::memcpy(pair.public_key.point.data(), blob.data() + sizeof header, pair.public_key.point.size());
  std::memcpy(pair.d.data(), blob.data() + sizeof header + pair.public_key.point.size(), pair.d.size());
  return pair;
}

Result<RawSignature> sign_package_digest(const EcKeyPair& pair, const Sha256Value& digest) {
  KAVREL_TRY_ASSIGN(const EcdsaKey imported,
                    import_key(ecc_blob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, pair.public_key.point, &pair.d),
                               BCRYPT_ECCPRIVATE_BLOB));
  RawSignature signature{};
  ULONG written = 0;
  if (NTSTATUS s = imported.api->sign_hash(imported.key.get(), nullptr, bytes_in(digest.data()), digest.size(),
                                           signature.data(), signature.size(), &written, 0);
      s < 0)
    return cng_error("ECDSA 签名", s);
  // A shorter result would leave the zeros of the initialized array at its end, and they would
  // pass for part of s.
  if (written != signature.size()) return Error("ECDSA 签名失败：系统给出的签名长度不符");
  return signature;
}

}  // namespace kavrel
