#include "support/hex.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kavrel {
namespace {

TEST(HexTest, WritesAtLeastTheGivenDigits) {
  const struct {
    std::uint64_t value;
    HexLetters letters;
    std::size_t min_digits;
    const char* text;
  } cases[] = {
      {0, HexLetters::Lower, 1, "0"},
      {0, HexLetters::Lower, 0, "0"},
      {0, HexLetters::Upper, 16, "0000000000000000"},
      {0x1C0, HexLetters::Upper, 4, "01C0"},
      {0xAA64, HexLetters::Upper, 4, "AA64"},
      {0x12345, HexLetters::Upper, 4, "12345"},  // more digits than asked for are kept
      {0xFFFD, HexLetters::Lower, 1, "fffd"},
      {0x7F, HexLetters::Upper, 2, "7F"},
      {UINT64_MAX, HexLetters::Lower, 1, "ffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.value, c.letters, c.min_digits), c.text) << c.value;
}

TEST(HexTest, ReadsDigitsOfEitherCaseAndNothingBesideThem) {
  // Each digit range with the characters just outside it, and the readers' end marker.
  const struct {
    int c, value;
  } cases[] = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},  {'A', 10}, {'F', 15}, {'/', -1},
      {':', -1},  {'`', -1},  {'g', -1},  {'@', -1},  {'G', -1}, {-1, -1},  {0xE6, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
}

}  // namespace
}  // namespace kavrel
