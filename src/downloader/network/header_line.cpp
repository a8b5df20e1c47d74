/*
 * Splits a raw header line at its first colon, so a value such as "a:b" keeps its own, and adds
 * both halves as UTF-8.
 */
#include "downloader/network/header_line.h"

#include <string>

#include "support/ascii.h"
#include "support/utf16.h"

namespace kavrel {

void add_header_line(HttpHeaders& headers, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  const std::string_view name = trim(line.substr(0, colon));
  if (name.empty()) return;
  headers.add(to_utf8_lossy(to_utf16(name)), to_utf8_lossy(to_utf16(trim(line.substr(colon + 1)))));
}

}  // namespace kavrel
