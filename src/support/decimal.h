// Decimal numbers in protocol text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavrel {

// An optional "+" and one or more ASCII digits, nothing else, fitting in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace kavrel
