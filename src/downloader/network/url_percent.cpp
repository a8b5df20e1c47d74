#include "downloader/network/url_percent.h"

#include "support/utf16.h"

namespace kavrel::url_detail {

namespace {

bool in_any(char32_t cp, std::u32string_view set) { return set.find(cp) != std::u32string_view::npos; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_encode_set(char32_t cp, EncodeSet set) {
  if (cp < 0x20 || cp > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return in_any(cp, U" \"<>`");
    case EncodeSet::query:
      return in_any(cp, U" \"#<>");
    case EncodeSet::special_query:
      return in_any(cp, U" \"#<>'");
    case EncodeSet::path:
      return in_any(cp, U" \"#<>?`{}");
    case EncodeSet::userinfo:
      return in_any(cp, U" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::component:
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
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 0xF];
  }
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 && hex_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

}  // namespace kavrel::url_detail
