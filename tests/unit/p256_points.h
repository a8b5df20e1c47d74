// Points for the tests of the publisher's key: the P-256 generator and 2G (SEC 2's and openssl's
// values), X ‖ Y big-endian.
#pragma once

#include <cstdint>
#include <string_view>

#include "package/package_signature.h"
#include "support/hex.h"

namespace kavrel::test {

inline constexpr std::string_view kGeneratorHex =
    "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
inline constexpr std::string_view kTwiceGeneratorHex =
    "7CF27B188D034F7E8A52380304B51AC3C08969E277F21B35A60B48FC47669978"
    "07775510DB8ED040293D9AC69F7430DBBA7DADE63CE982299E04B79D227873D1";

inline EcPoint point_of_hex(std::string_view hex) {
  EcPoint point{};
  for (std::size_t i = 0; i < point.size(); ++i)
    point[i] = static_cast<std::uint8_t>(hex_digit_value(hex[2 * i]) << 4 | hex_digit_value(hex[2 * i + 1]));
  return point;
}

inline EcPoint generator() { return point_of_hex(kGeneratorHex); }

}  // namespace kavrel::test
