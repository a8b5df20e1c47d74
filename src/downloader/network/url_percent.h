// Percent-encoding and -decoding of URL components (WHATWG URL Standard, section 1.3).
#pragma once

#include <string>
#include <string_view>

namespace kavrel::url_detail {

// The percent-encode sets, each a superset of the one before it except where noted.
enum class EncodeSet {
  C0Control,     // C0 controls and everything above U+007E
  Fragment,      // C0Control, space, " < > `
  Query,         // C0Control, space, " # < >
  SpecialQuery,  // Query and '
  Path,          // Query and ? ` { }
  Userinfo,      // Path and / : ; = @ [ \ ] |
  Component,     // Userinfo and $ % & + ,
};

bool in_encode_set(char32_t cp, EncodeSet set);

// Appends `cp` as UTF-8, each byte percent-encoded ("%XX", upper-case hex) when `cp` is in `set`.
void append_percent_encoded(std::string& out, char32_t cp, EncodeSet set);

// The bytes of `input` with every "%XX" (two hex digits) replaced by its byte.
std::string percent_decode(std::string_view input);

}  // namespace kavrel::url_detail
