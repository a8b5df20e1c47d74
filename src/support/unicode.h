// Unicode properties the launcher needs, from tables generated out of the Unicode data files.
#pragma once

#include <string>
#include <string_view>

namespace kavrel {

// The White_Space property.
bool is_white_space(char32_t cp);

// A copy of UTF-8 text without leading and trailing white space (White_Space property).
std::string_view trim_white_space(std::string_view utf8);

// The default full lower-case mapping of text, with the final-sigma rule.
std::u16string to_lower_full(std::u16string_view text);

// Whether a character is shown escaped in quoted debug text: not printable (control, format,
// surrogate, private use, unassigned, separators other than the space) or a grapheme extender.
bool needs_debug_escape(char32_t cp);

}  // namespace kavrel
