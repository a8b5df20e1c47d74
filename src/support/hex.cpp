/*
 * Takes the lowest four bits each round and puts their digit in front; 0x1F gives "F", then "1F".
 */
#include "support/hex.h"

namespace kavrel {

std::string to_hex(std::uint64_t value, HexLetters letters, std::size_t min_digits) {
  const char* digits = letters == HexLetters::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0 || out.size() < min_digits);
  return out;
}

}  // namespace kavrel
