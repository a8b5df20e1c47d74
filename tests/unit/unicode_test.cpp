#include <gtest/gtest.h>

#include <cstdint>

#include "support/unicode.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

std::string lower8(const std::string& utf8) { return to_utf8_lossy(to_lower_full(u16(utf8))); }

TEST(UnicodeTest, WhiteSpaceProperty) {
  for (char32_t cp : {0x09u, 0x0Au, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u,
                      0x2029u, 0x202Fu, 0x205Fu, 0x3000u})
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  for (char32_t cp : {0x08u, 0x1Fu, 0x41u, 0x180Eu, 0x200Bu, 0x2060u, 0xFEFFu, 0x4E2Du, 0x10FFFFu})
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(UnicodeTest, TrimsWhiteSpaceFromBothEnds) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"  bg.png\t\r\n", "bg.png"},
      {"\xE3\x80\x80" "背景.png" "\xC2\xA0", "背景.png"},        // U+3000 ... U+00A0
      {"\xE2\x80\xA8" "x y" "\xE2\x80\xA9", "x y"},             // U+2028, U+2029; inner space kept
      {"\xE2\x80\x8B" "x" "\xE2\x80\x8B", "\xE2\x80\x8B" "x" "\xE2\x80\x8B"},  // U+200B is not white space
      {" \xE3\x80\x80 ", ""},
      {"", ""},
      {" \x80", "\x80"},  // a stray continuation byte is not white space
      {"x\xE3\x80", "x\xE3\x80"},  // nor is a cut-off sequence
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(UnicodeTest, FullLowerCaseMapping) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΑΒΓΔ ΆΈΉ", "αβγδ άέή"},
      {"МОСКВА Ёж", "москва ёж"},
      {"İSTANBUL", "i\xCC\x87stanbul"},  // U+0130 becomes i and U+0307
      {"I", "i"},                        // no Turkish rule by default
      {"ẞ", "ß"},                        // U+1E9E
      {"ß", "ß"},
      {"Ǆ ǅ", "ǆ ǆ"},                    // a title-case digraph
      {"ᾈ", "ᾀ"},                        // U+1F88 has a single-code-point lower case
      {"Ⅻ", "ⅻ"},                        // U+216B: Cased, and mapped
      {"𐐀", "𐐨"},                        // Deseret, outside the BMP
      {"ΩΩ", "ωω"},
      {"Ω", "ω"},                        // U+2126 OHM SIGN
      {"K", "k"},                        // U+212A KELVIN SIGN
      {"中文", "中文"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower8(c.in), c.out) << c.in;
}

TEST(UnicodeTest, FinalSigma) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"ΣΟΦΟΣ", "σοφος"},
      {"Σ", "σ"},                 // no cased letter before
      {"ΑΣ", "ας"},
      {"ΑΣΑ", "ασα"},             // followed by a cased letter
      {"ΑΣ.", "ας."},             // followed by a non-letter
      {"ΑΣ'Α", "ασ'α"},           // an apostrophe is case-ignorable: a letter still follows
      {"Α'Σ", "α'ς"},             // and is skipped before, too
      {"Α\xCC\x81Σ", "α\xCC\x81ς"},  // a combining accent is skipped
      {"1Σ", "1σ"},
      {"Α Σ", "α σ"},             // a space breaks the word
      {"ΑΣ\xCC\x81", "ας\xCC\x81"},  // only ignorables follow
      {"ΑΣ\xCC\x81Α", "ασ\xCC\x81α"},
      // U+02B0 is both cased and case-ignorable: it is skipped like any case-ignorable.
      {"ʰΣ", "ʰσ"},
      {"ΑʰΣ", "αʰς"},
      {"ΑΣʰ", "αςʰ"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower8(c.in), c.out) << c.in;
}

TEST(UnicodeTest, UnpairedSurrogatesPassThroughLowerCasing) {
  const std::u16string in = {u'A', 0xDC00, u'B', 0xD800};
  const std::u16string out = {u'a', 0xDC00, u'b', 0xD800};
  EXPECT_EQ(to_lower_full(in), out);
}

TEST(UnicodeTest, DebugEscape) {
  // Control, format, surrogate, private use, unassigned, line and paragraph separators, spaces
  // other than U+0020, grapheme extenders.
  for (char32_t cp : {0x00u, 0x1Fu, 0x7Fu, 0x9Fu, 0xADu, 0x200Bu, 0x200Du, 0xFEFFu, 0xD800u, 0xDFFFu,
                      0xE000u, 0xF8FFu, 0x10FFFDu, 0x0378u, 0xFFFFu, 0x2028u, 0x2029u, 0xA0u, 0x3000u,
                      0x0301u, 0x200Cu, 0xFE0Fu, 0xE0100u})
    EXPECT_TRUE(needs_debug_escape(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  for (char32_t cp : {0x20u, 0x41u, 0x7Eu, 0xA1u, 0x4E2Du, 0x3002u, 0xFFFDu, 0x1F600u, 0x0903u})
    EXPECT_FALSE(needs_debug_escape(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

}  // namespace
}  // namespace kavrel
