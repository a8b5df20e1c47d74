// IBM code page 437, the ZIP format's name encoding when flag bit 11 is clear.
#pragma once

#include <string>
#include <string_view>

namespace kavrel {

// The UTF-8 text of CP437 bytes. Bytes below 0x80 are ASCII, as archivers write them.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace kavrel
