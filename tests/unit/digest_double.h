// A stand-in for the system's SHA-256 in the portable tests: it records every byte it is fed, and
// its value is a checksum of them (FNV-1a and the length), so that a test can tell which bytes a
// digest was made of without the system's cryptography.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "package/package_signature.h"

namespace kavrel::test {

inline Sha256Value fake_sha256(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (char c : bytes) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001b3u;
  Sha256Value v{};
  for (std::size_t i = 0; i < 8; ++i) {
    v[i] = static_cast<std::uint8_t>(h >> (8 * i));
    v[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(bytes.size()) >> (8 * i));
  }
  return v;
}

class RecordingDigest final : public Sha256Digest {
 public:
  explicit RecordingDigest(std::shared_ptr<std::string> fed = std::make_shared<std::string>()) : fed_(std::move(fed)) {}
  Status update(std::span<const std::byte> bytes) override {
    fed_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return success();
  }
  Result<Sha256Value> finish() override { return fake_sha256(*fed_); }

 private:
  std::shared_ptr<std::string> fed_;
};

inline Result<std::unique_ptr<Sha256Digest>> make_recording_digest() {
  return std::unique_ptr<Sha256Digest>(std::make_unique<RecordingDigest>());
}

}  // namespace kavrel::test
