/*
 * Escapes code points for a given part of a URL and turns escapes back into bytes.
 * append_percent_encoded asks in_encode_set about one code point and writes it plain or escaped.
 * percent_decode needs no set, and its result is raw bytes that need not be valid UTF-8.
 */
#include "downloader/network/url_percent.h"

#include "support/hex.h"
#include "support/utf16.h"

namespace kavrel::url_detail {

namespace {

bool in_any(char32_t cp, std::u32string_view set) { return set.find(cp) != std::u32string_view::npos; }

}  // namespace

bool in_encode_set(char32_t cp, EncodeSet set) {
  // Decided before the switch, so the strings below list only printable ASCII and
  // append_percent_encoded can narrow whatever is left to one char.
  if (cp < 0x20 || cp > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return in_any(cp, U" \"<>`");
    case EncodeSet::Query:
      return in_any(cp, U" \"#<>");
    case EncodeSet::SpecialQuery:
      return in_any(cp, U" \"#<>'");
    case EncodeSet::Path:
      return in_any(cp, U" \"#<>?`{}");
    case EncodeSet::Userinfo:
      return in_any(cp, U" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::Component:
      return in_any(cp, U" \"#<>?^`{}/:;=@[\\]|$%&+,");
  }
  return true;
}

void append_percent_encoded(std::string& out, char32_t cp, EncodeSet set) {
  if (!in_encode_set(cp, set)) {
    out += static_cast<char>(cp);  // in no set means printable ASCII
    return;
  }
  std::string bytes;
  append_utf8(bytes, cp);
  // Escaping works on UTF-8 bytes, not on the code point: U+00E9 becomes "%C3%A9".
  for (const char b : bytes) out += '%' + to_hex(static_cast<unsigned char>(b), HexLetters::Upper, 2);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so "%4" and "%zz" come back
    // unchanged.
    if (input[i] == '%' && i + 2 < input.size()) {
      const int high = hex_digit_value(static_cast<unsigned char>(input[i + 1]));
      const int low = hex_digit_value(static_cast<unsigned char>(input[i + 2]));
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += input[i];
  }
  return out;
}

}  // namespace kavrel::url_detail
