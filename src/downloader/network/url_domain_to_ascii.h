// The IDNA mapping the URL parser leaves to its caller, apart from url.h so the host parser needs
// nothing of the URL itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel {

// Maps a domain that needs IDNA processing beyond ASCII to its ASCII form (punycode), or nothing
// when it is invalid. The Windows build passes one built on IdnToAscii.
using DomainToAscii = std::function<std::optional<std::string>(std::string_view utf8_domain)>;

}  // namespace kavrel
