// The one place where a failed WinHTTP call becomes a transport error: its code, where the call
// was, and whether any byte of the answer had arrived. Portable, so that the answers only Windows
// gives can be tried without it.
#pragma once

#include <cstdint>
#include <string>

#include "downloader/network/http_client.h"

namespace kavrel {

// Where the failed call was: setting up and sending (name lookup, TCP, TLS, the request) or
// waiting for the response head.
enum class WinHttpStep { Connect, ResponseHead };

// `head_bytes` is what the connection had received of the answer when the call failed;
// `system_text` the system's message for `code`.
TransportError winhttp_transport_error(std::uint32_t code, WinHttpStep step, std::uint64_t head_bytes,
                                       std::string system_text);

}  // namespace kavrel
