// Hexadecimal digits, read and written, for every text that holds them (escapes, percent-encoding,
// IPv6 pieces, colours, names and messages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavrel {

enum class HexLetters { Lower, Upper };

// The value of a hex digit of either case; -1 for any other character (and for -1, which readers
// use as their end marker).
constexpr int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `value` in hex without a prefix, zero-padded to at least `min_digits` digits.
std::string to_hex(std::uint64_t value, HexLetters letters, std::size_t min_digits = 1);

}  // namespace kavrel
