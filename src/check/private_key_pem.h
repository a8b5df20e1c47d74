// The publisher's private key file: PEM "EC PRIVATE KEY", the SEC1 (RFC 5915) ECPrivateKey of a
// prime256v1 key with its public point, as `openssl ec` and Python's cryptography write it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "package/package_signature.h"
#include "support/error.h"

namespace kavrel {

struct PrivateKeyParts {
  EcPoint point;
  std::array<std::uint8_t, 32> d;
};

std::string encode_private_key_pem(const PrivateKeyParts& key);

// The first "EC PRIVATE KEY" block of `text` (an "EC PARAMETERS" block before it, as `openssl
// ecparam -genkey` writes, is passed over). Errors: "不是 EC PRIVATE KEY 格式的 PEM 文件",
// "私钥不是带公钥的 P-256 SEC1 私钥".
Result<PrivateKeyParts> decode_private_key_pem(std::string_view text);

}  // namespace kavrel
