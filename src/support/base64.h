// Standard base64 (RFC 4648, with padding), as the publisher's keys and signatures are written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: only the standard alphabet, a length that is a multiple of four, padding only at the end
// and unused bits zero, so that every value has exactly one text. Nothing for any other text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace kavrel
