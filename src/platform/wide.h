// The Win32 boundary: std::wstring there, std::u16string in portable code (the same units on Windows).
#pragma once

#include <string>
#include <string_view>

#include "support/utf16.h"

namespace kavrel {

inline std::wstring to_wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }
inline std::u16string from_wide(std::wstring_view s) { return std::u16string(s.begin(), s.end()); }
inline std::wstring utf8_to_wide(std::string_view s) { return to_wide(to_utf16(s)); }
inline std::string wide_to_utf8(std::wstring_view s) { return to_utf8_lossy(from_wide(s)); }

}  // namespace kavrel
