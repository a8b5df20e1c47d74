// Windows strings: UTF-16 that may hold unpaired surrogates, and their UTF-8 text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrel {

// UTF-16 (unpaired surrogates allowed) to UTF-8, each unpaired surrogate becoming U+FFFD.
std::string to_utf8_lossy(std::u16string_view text);

// The code points of UTF-16 text; an unpaired surrogate stands for itself.
std::u32string to_code_points(std::u16string_view text);

// UTF-8 to UTF-16; every invalid sequence becomes U+FFFD.
std::u16string to_utf16(std::string_view utf8);

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point (a surrogate becomes U+FFFD).
void append_utf8(std::string& out, char32_t cp);
// Appends the UTF-16 form of one code point.
void append_utf16(std::u16string& out, char32_t cp);

// Decodes the code point at `i` of valid UTF-8, advancing `i`; invalid bytes decode as U+FFFD.
char32_t next_code_point(std::string_view utf8, std::size_t& i);

// Literal helper for tests and fixed names: UTF-8 source text as UTF-16.
inline std::u16string u16(std::string_view utf8) { return to_utf16(utf8); }

}  // namespace kavrel
