// One response header line from its bytes as the server sent them.
#pragma once

#include <string_view>

#include "downloader/network/http_headers.h"

namespace kavrel {

// Adds "name: value" (white space around both trimmed) to `headers`; a line without a name is
// skipped. The bytes are read as UTF-8, each invalid sequence becoming U+FFFD, which is how the
// URL Standard reads a Location: its non-ASCII characters are then percent-encoded as UTF-8.
void add_header_line(HttpHeaders& headers, std::string_view line);

}  // namespace kavrel
