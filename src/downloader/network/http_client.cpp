/*
 * Gives each transport error kind a fixed name; Http alone is spelled differently from its
 * enumerator.
 */
#include "downloader/network/http_client.h"

namespace kavrel {

std::string_view transport_error_kind_name(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::InvalidUrl: return "InvalidUrl";
    case TransportErrorKind::UnknownScheme: return "UnknownScheme";
    case TransportErrorKind::Dns: return "Dns";
    case TransportErrorKind::ConnectionFailed: return "ConnectionFailed";
    case TransportErrorKind::BadHeader: return "BadHeader";
    case TransportErrorKind::Io: return "Io";
    case TransportErrorKind::Http: return "HTTP";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each.
  return "HTTP";
}

}  // namespace kavrel
