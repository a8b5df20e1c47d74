// The package signature's cryptography through CNG: SHA-256, the check of a publisher's key, the
// ECDSA P-256 verification, and for the publisher's tool the key pair and the signing. Windows only
// (package_crypto_win32.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "package/package_signature.h"
#include "support/error.h"

namespace kavrel {

Result<std::unique_ptr<Sha256Digest>> create_sha256();

// Whether the system takes `key` as a P-256 public key (a point off the curve it refuses).
Status check_package_key(const PackageKey& key);

// kSignatureMismatch when the signature is not `key`'s over `digest`; other errors are the system's.
Status verify_package_signature(const PackageKey& key, const Sha256Value& digest, const RawSignature& signature);

using EcPrivateScalar = std::array<std::uint8_t, 32>;

struct EcKeyPair {
  PackageKey public_key;
  EcPrivateScalar d;
};

Result<EcKeyPair> generate_package_key_pair();

Result<RawSignature> sign_package_digest(const EcKeyPair& pair, const Sha256Value& digest);

}  // namespace kavrel
