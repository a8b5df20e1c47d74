/*
 * Converts a host name to ASCII with two calls of IdnToAscii, the first asking for the length and
 * the second filling the buffer. Empty or ill-formed input and a failed call give nothing.
 */
#include <windows.h>

#include <climits>

#include "downloader/network/idna.h"
#include "platform/wide.h"

namespace kavrel {

// IdnToAscii is exported by kernel32 from Windows 7 on (and by Wine's), so no normaliz.dll.
std::optional<std::string> system_domain_to_ascii(std::string_view utf8_domain) {
  if (utf8_domain.empty() || !is_valid_utf8(utf8_domain)) return std::nullopt;
  const std::wstring wide = utf8_to_wide(utf8_domain);
  if (wide.size() > INT_MAX) return std::nullopt;
  const int wide_size = static_cast<int>(wide.size());
  const int needed = IdnToAscii(0, wide.data(), wide_size, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring ascii(static_cast<std::size_t>(needed), L'\0');
  // The length is passed explicitly, so no terminating null is written and `written` counts
  // characters of the name only.
  const int written = IdnToAscii(0, wide.data(), wide_size, ascii.data(), needed);
  if (written <= 0) return std::nullopt;
  std::string out;
  for (int i = 0; i < written; ++i) {
    if (ascii[static_cast<std::size_t>(i)] >= 0x80) return std::nullopt;
    out += static_cast<char>(ascii[static_cast<std::size_t>(i)]);
  }
  return out;
}

}  // namespace kavrel
