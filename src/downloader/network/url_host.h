// The host parser of URLs: domains (ASCII, the rest through DomainToAscii), IPv4 addresses in all
// their legacy forms, IPv6 addresses and the opaque hosts of non-special schemes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/network/url_domain_to_ascii.h"

namespace kavrel::url_detail {

// The serialized host for `input` (UTF-8, not empty), or nothing when it is not a valid host.
// `is_opaque` is true for the hosts of non-special schemes.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque, const DomainToAscii& to_ascii);

// Whether the last label (a trailing empty one ignored) is a decimal number or "0x" and hex digits,
// so the domain must be an IPv4 address.
bool ends_in_a_number(std::string_view domain);

std::optional<std::uint32_t> parse_ipv4(std::string_view domain);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);
// Lower-case hex pieces, the first longest run of two or more zero pieces compressed to "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace kavrel::url_detail
