/*
 * Converts between UTF-16, UTF-8 and code points, putting U+FFFD where the input cannot be
 * represented rather than reporting an error. UTF-16 is first paired up into code points by
 * to_code_points and then encoded by append_utf8; UTF-8 is decoded one sequence at a time by
 * next_code_point and re-encoded by append_utf16. The UTF-8 loops end because next_code_point
 * moves its index forward by at least one byte, even on invalid input.
 */
#include "support/utf16.h"

namespace kavrel {

void append_utf8(std::string& out, char32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // U+1F600 leaves 0xF600 here: the top bits 0x3D give 0xD83D and the low ten bits 0x200 give
    // 0xDE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

std::u32string to_code_points(std::u16string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    // The bounds test has to come before text[i + 1] is read. A high surrogate at the end, or one
    // with no low surrogate after it, falls through and is stored as it is.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    out += u;
  }
  return out;
}

std::string to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t u : to_code_points(text)) append_utf8(out, u);  // lone surrogates become U+FFFD
  return out;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Reads s[i] unchecked, so the caller must make sure that i < s.size().
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // `min` is the smallest value that needs this length, which exposes overlong forms: E0 80 AF
  // decodes to 0x2F, below 0x800, and is rejected at the end.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
  else { ++i; return 0xFFFD; }
  std::size_t k = i + 1;
  for (int n = 1; n < len; ++n, ++k) {
    if (k >= s.size() || (b(k) & 0xC0) != 0x80) {
      // The byte that broke the sequence is not consumed, so C3 41 gives U+FFFD and then 'A'.
      i = k;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  i = k;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    if (cp == 0xFFFD) {
      // A literal U+FFFD (EF BF BD) is valid; anything else decoded as U+FFFD was not.
      if (!(i - start == 3 && static_cast<unsigned char>(s[start]) == 0xEF &&
            static_cast<unsigned char>(s[start + 1]) == 0xBF &&
            static_cast<unsigned char>(s[start + 2]) == 0xBD))
        return false;
    }
  }
  return true;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input, since no sequence yields more UTF-16 units than it has bytes (four bytes
  // give two units).
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) append_utf16(out, next_code_point(utf8, i));
  return out;
}

}  // namespace kavrel
