// The system's IDNA mapping for URL hosts that are not ASCII.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrel {

// The ASCII form of a domain (UTF-8) by IdnToAscii, without unassigned code points or the STD3
// rules, or nothing when the system refuses it. A DomainToAscii for parse_url (Windows only).
std::optional<std::string> system_domain_to_ascii(std::string_view utf8_domain);

}  // namespace kavrel
