#include "downloader/network/winhttp_failure.h"

#include <utility>

#include "support/io_error.h"

namespace kavrel {

namespace {

// WinHTTP's codes (winhttp.h), as Windows documents them.
constexpr std::uint32_t kInvalidUrl = 12005, kUnrecognizedScheme = 12006,
                        kNameNotResolved = 12007, kCannotConnect = 12029, kClientAuthCertNeeded = 12044,
                        kHeaderNotFound = 12150, kInvalidServerResponse = 12152, kHeaderCountExceeded = 12181,
                        kHeaderSizeOverflow = 12182;

// Certificate and channel failures of the TLS layer. 12157 is also Wine's answer to an untrusted
// certificate, where Windows gives 12175.
bool is_tls_code(std::uint32_t code) {
  switch (code) {
    case 12037: case 12038: case 12045: case 12057: case 12157: case 12169: case 12170: case 12175: case 12179:
      return true;
    default:
      return false;
  }
}

Error io(std::uint32_t code, std::string text) { return Error::io(io_error_kind_of(code), std::move(text), code); }

}  // namespace

TransportError winhttp_transport_error(std::uint32_t code, WinHttpStep step, std::uint64_t head_bytes,
                                       std::string system_text) {
  using K = TransportErrorKind;
  switch (code) {
    case kNameNotResolved:
      return {K::Dns, io(code, std::move(system_text)), std::nullopt};
    case kUnrecognizedScheme:
      return {K::UnknownScheme, Error::os(code, std::move(system_text)), std::nullopt};
    case kInvalidUrl:
      return {K::InvalidUrl, Error::os(code, std::move(system_text)), std::nullopt};
    case kClientAuthCertNeeded:
      // The server wants a client certificate, which the launcher never has: no retry helps.
      return {K::ConnectionFailed, Error::io(IoErrorKind::PermissionDenied, std::move(system_text), code),
              std::nullopt};
    case kInvalidServerResponse:
      // Windows answers a server that closes a fresh connection before a byte with 12152, where
      // Wine reports the reset; only a head that did arrive is malformed.
      if (step == WinHttpStep::ResponseHead && head_bytes == 0)
        return {K::Io, Error::io(IoErrorKind::ConnectionReset, std::move(system_text), code), std::nullopt};
      return {K::BadHeader, io(code, std::move(system_text)), std::nullopt};
    case kHeaderNotFound:
    case kHeaderCountExceeded:
    case kHeaderSizeOverflow:
      return {K::BadHeader, Error::io(IoErrorKind::InvalidInput, std::move(system_text), code), std::nullopt};
    default:
      break;
  }
  if (is_tls_code(code)) {
    Error cause = Error::os(code, std::move(system_text));
    std::string text = cause.text();
    return {K::ConnectionFailed, std::move(cause), std::move(text)};
  }
  // 12029 (cannot connect) is a failed connection wherever it shows; a timeout or a reset is one
  // only while connecting, and later an I/O error of the open connection.
  if (step == WinHttpStep::Connect || code == kCannotConnect)
    return {K::ConnectionFailed, io(code, std::move(system_text)), std::nullopt};
  return {K::Io, io(code, std::move(system_text)), std::nullopt};
}

}  // namespace kavrel
