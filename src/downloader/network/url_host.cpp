/*
 * Turns the host text of a URL into its serialized form, or rejects it. parse_host() picks one of
 * three ways: brackets hold an IPv6 address, a scheme that is not special gets an opaque host that
 * is only percent-encoded, and anything else is a domain. A domain is percent-decoded, mapped to
 * lower-case ASCII and checked for forbidden characters, and only then tested for being an IPv4
 * address. Addresses are parsed to numbers and written anew, so different spellings of one address
 * come out the same.
 */
#include "downloader/network/url_host.h"

#include <vector>

#include "downloader/network/punycode.h"
#include "downloader/network/url_percent.h"
#include "support/ascii.h"
#include "support/hex.h"
#include "support/utf16.h"

namespace kavrel::url_detail {

namespace {

// Negative, so it differs from every byte, which at() in parse_ipv6() returns as 0 to 255.
constexpr int kEof = -1;

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Returns at least one part, so callers may use back() at once: "" gives one empty part and "a."
// gives "a" and "". The parts are views into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool is_forbidden_host_code_point(char c) {
  // The length is passed because the list starts with a NUL, at which a plain C string would end.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  // A '%' still here after percent-decoding did not start a valid escape or was itself encoded.
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// An IPv4 part: decimal, "0x" hex or leading-zero octal. Values are capped just above 2^32,
// which every caller rejects, so a long part cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  // "0x" alone has no digits left and counts as 0. "08" is nothing, since 8 is not an octal digit.
  for (const char c : s) {
    const int d = hex_digit_value(static_cast<unsigned char>(c));
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > kCap) value = kCap;
  }
  return value;
}

// An ASCII "xn--" label must be Punycode for a label that is not ASCII. Whether each decoded code
// point is valid for IDNA needs the mapping tables: with `to_ascii` the decoded label must map
// back to the same label; without it only the Punycode itself is checked.
bool is_valid_punycode_label(std::string_view label, const DomainToAscii& to_ascii) {
  const auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty()) return false;
  std::string utf8;
  bool ascii = true;
  for (const char32_t cp : *decoded) {
    ascii = ascii && cp < 0x80;
    append_utf8(utf8, cp);
  }
  // A label that decodes to plain ASCII had no need of Punycode and is rejected.
  if (ascii) return false;
  if (!to_ascii) return true;
  const auto back = to_ascii(utf8);
  if (!back || back->size() != label.size()) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // Only the mapped side is folded; domain_to_ascii() has lower-cased the label already.
    if (ascii_lower((*back)[i]) != label[i]) return false;
  }
  return true;
}

// UTS #46 ToASCII as the URL Standard calls it (not strict): ASCII is lower-cased, anything else
// is the caller's to map.
std::optional<std::string> domain_to_ascii(const std::string& domain, const DomainToAscii& to_ascii) {
  // A byte sequence that is not UTF-8 decodes to U+FFFD, which IDNA never allows.
  if (!is_valid_utf8(domain)) return std::nullopt;
  std::string result;
  if (!is_ascii(domain)) {
    if (!to_ascii) return std::nullopt;
    auto mapped = to_ascii(domain);
    if (!mapped || !is_ascii(*mapped)) return std::nullopt;
    result = to_ascii_lower(*mapped);
  } else {
    result = to_ascii_lower(domain);
    for (const std::string_view label : split_dots(result)) {
      if (label.substr(0, 4) == "xn--" && !is_valid_punycode_label(label, to_ascii)) return std::nullopt;
    }
  }
  // This is also what rejects an empty domain.
  if (result.empty()) return std::nullopt;
  return result;
}

// Keeps letter case and existing escapes, and does not look for IPv4: under a scheme that is not
// special, "1" stays the host "1".
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < input.size();) {
    append_percent_encoded(out, next_code_point(input, i), EncodeSet::C0Control);
  }
  return out;
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, with one trailing dot ignored. "127.1" has the last number 1, which
// may fill three bytes, and gives 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others left: 5 - count of them.
  const std::uint64_t last = numbers.back();
  // With four parts the limit is 2^8, with one part 2^32. The count was checked above, so the
  // shift stays between 8 and 32 bits.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Reads pieces from left to right and remembers in `compress` where "::" stood; the pieces after
// it are moved to the end once their number is known. Nothing is returned for malformed text.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t k) { return k < input.size() ? static_cast<unsigned char>(input[k]) : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The piece that "::" stands for stays zero, and `compress` is the index just after it.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    // The ':' that ends a piece is consumed with that piece, so one found here is the second of a
    // "::". Only one may appear, or the lengths of the gaps would be ambiguous.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_digit_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // Goes back over the digits just read as hexadecimal, to read them again as decimal.
      p -= length;
      // The four numbers take two pieces, so at most six may come before them.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!v4_piece) {
            v4_piece = number;
          } else if (*v4_piece == 0) {
            return std::nullopt;  // no leading zero
          } else {
            v4_piece = *v4_piece * 10 + number;
          }
          if (*v4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece: 192 and then 168 give 192 * 256 + 168 = 0xC0A8. The index
        // moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' at the end is an error, while "1::" passes because a second ':' follows.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // For "1::2" the array starts 1, 0, 2 with `compress` 2 and `piece` 3. One swap exchanges the
    // 2 with the zero in the last place, giving 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of zero pieces, if it is at least two long.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Being strict keeps the first of two equally long runs, and starting from 1 leaves a single
    // zero as it is.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written one ':', so a second completes the "::"; at the start
      // both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += to_hex(address[i], HexLetters::Lower);
    if (i != 7) out += ':';
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque, const DomainToAscii& to_ascii) {
  // Comes before the opaque case, so IPv6 addresses are read the same way for every scheme.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    std::string host = "[";
    host += serialize_ipv6(*address);
    host += ']';
    return host;
  }
  if (is_opaque) return parse_opaque_host(input);
  auto ascii = domain_to_ascii(percent_decode(input), to_ascii);
  if (!ascii) return std::nullopt;
  // Checked after decoding and mapping, since either can bring such a character in: "a%2Fb"
  // decodes to "a/b" and is rejected.
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

}  // namespace kavrel::url_detail
