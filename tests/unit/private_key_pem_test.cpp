#include "check/private_key_pem.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel {
namespace {

// From `openssl ecparam -name prime256v1 -genkey` (a key made for this test), its parameters block
// first as that command writes it; and the same key's `openssl ec -pubout` body.
const std::string kOpensslKey =
    "-----BEGIN EC PARAMETERS-----\r\nBggqhkjOPQMBBw==\r\n-----END EC PARAMETERS-----\r\n"
    "-----BEGIN EC PRIVATE KEY-----\r\n"
    "MHcCAQEEINtjfUY13dDFwYLjqjmy/ZySrUlnDbfeq3jg8GQfYs8doAoGCCqGSM49\r\n"
    "AwEHoUQDQgAERcJvWw/tBILibfEKW452Z0G3cwZGhfsw3By00MhRYr6liv9Dh5xA\r\n"
    "x9kbj5TZrI/T01uQdxoK9vBd+LxFwVWE2A==\r\n"
    "-----END EC PRIVATE KEY-----\r\n";
const std::string kOpensslPublic =
    "kavrel-key-v1:ecdsa-p256:MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAERcJvWw/tBILibfEKW452Z0G3cwZG"
    "hfsw3By00MhRYr6liv9Dh5xAx9kbj5TZrI/T01uQdxoK9vBd+LxFwVWE2A==";

TEST(PrivateKeyPemTest, ReadsWhatOpensslWritesAndWritesItBack) {
  Result<PrivateKeyParts> key = decode_private_key_pem(kOpensslKey);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->d[0], 0xdb);
  EXPECT_EQ(key->d[31], 0x1d);
  EXPECT_EQ(format_package_key(PackageKey{key->point}), kOpensslPublic);
  const std::string written = encode_private_key_pem(*key);
  EXPECT_EQ(written,
            "-----BEGIN EC PRIVATE KEY-----\n"
            "MHcCAQEEINtjfUY13dDFwYLjqjmy/ZySrUlnDbfeq3jg8GQfYs8doAoGCCqGSM49\n"
            "AwEHoUQDQgAERcJvWw/tBILibfEKW452Z0G3cwZGhfsw3By00MhRYr6liv9Dh5xA\n"
            "x9kbj5TZrI/T01uQdxoK9vBd+LxFwVWE2A==\n"
            "-----END EC PRIVATE KEY-----\n");
}

TEST(PrivateKeyPemTest, RefusesOtherKeysAndFiles) {
  const struct {
    const char* what;
    std::string text;
    const char* error;
  } cases[] = {
      {"a public key", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n", "不是 EC PRIVATE KEY 格式的 PEM 文件"},
      {"the key text", kOpensslPublic, "不是 EC PRIVATE KEY 格式的 PEM 文件"},
      {"no end line", "-----BEGIN EC PRIVATE KEY-----\nMHcC\n", "不是 EC PRIVATE KEY 格式的 PEM 文件"},
      {"bad base64", "-----BEGIN EC PRIVATE KEY-----\nMHc*\n-----END EC PRIVATE KEY-----\n",
       "不是 EC PRIVATE KEY 格式的 PEM 文件"},
      // `openssl ec -no_public`: the system needs the public point beside the scalar.
      {"without its public key",
       "-----BEGIN EC PRIVATE KEY-----\nMDECAQEEINtjfUY13dDFwYLjqjmy/ZySrUlnDbfeq3jg8GQfYs8doAoGCCqGSM49\nAwEH\n"
       "-----END EC PRIVATE KEY-----\n",
       "私钥不是带公钥的 P-256 SEC1 私钥"},
      {"a P-384 key",
       "-----BEGIN EC PRIVATE KEY-----\n"
       "MIGkAgEBBDA01L8c6OcobLsKgase2e9wF3Er8tMZvh4DgAM0KUIQ/tlVdZgkmOEk\n"
       "IcpoxeJOQ5+gBwYFK4EEACKhZANiAARppZS+nWw8paLhmSjuCJBXSn7tvKwO8JnR\n"
       "glPhdzwCbyKBdo7LSpqbuFIA4O2cWQ1LbMs3spSOAMaBPY3+84QyDg5uj1sFfqhV\n"
       "8Tnq0wWdBJejMzxspbMUGimiibH5kwI=\n-----END EC PRIVATE KEY-----\n",
       "私钥不是带公钥的 P-256 SEC1 私钥"},
  };
  for (const auto& c : cases) {
    Result<PrivateKeyParts> key = decode_private_key_pem(c.text);
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error().text(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace kavrel
