// Punycode (RFC 3492) decoding, to check the "xn--" labels of an ASCII domain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrel {

// The code points `encoded` stands for (the part after "xn--"), or nothing when it is not valid
// Punycode: a non-ASCII or non-digit character, an overflow, a surrogate or a value past U+10FFFF.
std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace kavrel
