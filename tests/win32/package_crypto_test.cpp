// The system's cryptography as the package signature uses it, under Wine's bcrypt: SHA-256 against
// its published value, keys the system refuses, and signatures that verify only for their own key
// and digest.
#include "package/package_crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/wine.h"
#include "support/hex.h"

namespace kavrel {
namespace {

std::string hex_of(const Sha256Value& v) {
  std::string out;
  for (std::uint8_t b : v) out += to_hex(b, HexLetters::Lower, 2);
  return out;
}

TEST(PackageCryptoTest, Sha256InPieces) {
  Result<std::unique_ptr<Sha256Digest>> digest = create_sha256();
  ASSERT_TRUE(digest) << digest.error().text();
  const std::string a = "a", bc = "bc";
  ASSERT_TRUE((*digest)->update(std::as_bytes(std::span(a))));
  ASSERT_TRUE((*digest)->update({}));
  ASSERT_TRUE((*digest)->update(std::as_bytes(std::span(bc))));
  Result<Sha256Value> value = (*digest)->finish();
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(hex_of(*value), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PackageCryptoTest, SignaturesVerifyOnlyForTheirKeyAndDigest) {
  Result<EcKeyPair> pair = generate_package_key_pair();
  ASSERT_TRUE(pair) << pair.error().text();
  Result<EcKeyPair> other = generate_package_key_pair();
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(pair->public_key, other->public_key);
  EXPECT_TRUE(check_package_key(pair->public_key));

  Sha256Value digest{};
  digest[0] = 0x42;
  Result<RawSignature> signature = sign_package_digest(*pair, digest);
  ASSERT_TRUE(signature) << signature.error().text();
  EXPECT_TRUE(verify_package_signature(pair->public_key, digest, *signature));

  Sha256Value changed = digest;
  changed[31] ^= 1;
  RawSignature bent = *signature;
  bent[40] ^= 0x80;
  const struct {
    const char* what;
    PackageKey key;
    Sha256Value digest;
    RawSignature signature;
  } refused[] = {
      {"another key", other->public_key, digest, *signature},
      {"another digest", pair->public_key, changed, *signature},
      {"a changed signature", pair->public_key, digest, bent},
  };
  for (const auto& c : refused) {
    Status verified = verify_package_signature(c.key, c.digest, c.signature);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error().text(), "签名与发布者公钥不符") << c.what;
  }
}

TEST(PackageCryptoTest, APointOffTheCurveNeverVerifies) {
  PackageKey off{};
  off.point.fill(1);
  Status taken = check_package_key(off);
  if (running_under_wine()) {
    // Wine's bcrypt (over GnuTLS) takes any point on import and refuses it only when it verifies:
    // the launcher checks the point itself when it reads the key (package/p256_point.cpp).
    EXPECT_TRUE(taken) << taken.error().text();
  } else {
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text().rfind("导入 ECDSA P-256 密钥失败 (NTSTATUS 0x", 0), 0u) << taken.error().text();
  }
  RawSignature signature{};
  signature.fill(3);
  Status verified = verify_package_signature(off, Sha256Value{}, signature);
  ASSERT_FALSE(verified);
  if (running_under_wine()) {
    EXPECT_EQ(verified.error().text(), "签名与发布者公钥不符");
  }
}

}  // namespace
}  // namespace kavrel
