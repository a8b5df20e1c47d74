#include "check/private_key_pem.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "support/base64.h"

namespace kavrel {
namespace {

constexpr std::string_view kBegin = "-----BEGIN EC PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END EC PRIVATE KEY-----";

// SEQUENCE (119) { INTEGER 1, OCTET STRING (32) d, [0] { OID prime256v1 }, [1] { BIT STRING (66) 04 X Y } }
constexpr std::array<std::uint8_t, 7> kHead{0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr std::array<std::uint8_t, 18> kMiddle{0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                               0x03, 0x01, 0x07, 0xa1, 0x44, 0x03, 0x42, 0x00, 0x04};
constexpr std::size_t kDerSize = kHead.size() + 32 + kMiddle.size() + 64;

}  // namespace

std::string encode_private_key_pem(const PrivateKeyParts& key) {
  std::vector<std::uint8_t> der(kHead.begin(), kHead.end());
  der.insert(der.end(), key.d.begin(), key.d.end());
  der.insert(der.end(), kMiddle.begin(), kMiddle.end());
  der.insert(der.end(), key.point.begin(), key.point.end());
  const std::string body = base64_encode(der);
  std::string pem = std::string(kBegin) + "\n";
  for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
  return pem + std::string(kEnd) + "\n";
}

Result<PrivateKeyParts> decode_private_key_pem(std::string_view text) {
  const std::size_t begin = text.find(kBegin);
  const std::size_t end = begin == std::string_view::npos ? begin : text.find(kEnd, begin);
  if (end == std::string_view::npos) return Error("不是 EC PRIVATE KEY 格式的 PEM 文件");
  std::string body;
  for (char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size()))
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body += c;
  const std::optional<std::vector<std::uint8_t>> der = base64_decode(body);
  if (!der) return Error("不是 EC PRIVATE KEY 格式的 PEM 文件");
  if (der->size() != kDerSize || !std::equal(kHead.begin(), kHead.end(), der->begin()) ||
      !std::equal(kMiddle.begin(), kMiddle.end(), der->begin() + kHead.size() + 32))
    return Error("私钥不是带公钥的 P-256 SEC1 私钥");
  PrivateKeyParts key{};
  std::copy_n(der->begin() + kHead.size(), 32, key.d.begin());
  std::copy_n(der->begin() + kHead.size() + 32 + kMiddle.size(), 64, key.point.begin());
  return key;
}

}  // namespace kavrel
