/*
 * Fetches the first I/O error of the cause chain once and derives the message details, the retry
 * decision and the failure code from that one pointer. The code is picked before the message,
 * because the message text is looked up by it.
 */
#include "downloader/network/transport_failure.h"

#include <string>

namespace kavrel {
namespace {

// The code of a transport error, by what its message shows: the kind, then the I/O kind of its
// cause, or else the TLS layer's failure.
FailureCode transport_code(const TransportError& error, const ErrorLink* io) {
  // Tested before the cause, so a name lookup that timed out is still NameNotResolved, not
  // TimedOut.
  if (error.kind == TransportErrorKind::Dns) return FailureCode::NameNotResolved;
  if (io && *io->io_kind == IoErrorKind::ConnectionRefused) return FailureCode::ConnectionRefused;
  if (io && *io->io_kind == IoErrorKind::TimedOut) return FailureCode::TimedOut;
  // A TLS error counts only without an I/O link; with one, say a broken connection under kind Io,
  // the switch gives ConnectionBroken.
  if (!io && error.tls_error) return FailureCode::TlsFailed;
  switch (error.kind) {
    case TransportErrorKind::ConnectionFailed: return FailureCode::ConnectionFailed;
    case TransportErrorKind::Io: return FailureCode::ConnectionBroken;
    case TransportErrorKind::BadHeader: return FailureCode::BadResponseHead;
    case TransportErrorKind::InvalidUrl:
    case TransportErrorKind::UnknownScheme: return FailureCode::UrlRejected;
    case TransportErrorKind::Http: return FailureCode::ClientRefused;
    default: return FailureCode::TransportOther;
  }
}

}  // namespace

DownloadFailure transport_failure(const TransportError& error) {
  const ErrorLink* io = error.cause ? error.cause->find_io() : nullptr;
  std::string details;
  if (io) {
    details = "kind=" + std::string(io_error_kind_name(*io->io_kind)) + " os_code=" +
              (io->os_code ? "Some(" + std::to_string(*io->os_code) + ")" : std::string("None")) + " " + io->text();
  } else if (error.tls_error) {
    details = "tls=" + *error.tls_error;
  }
  bool retryable = false;
  switch (error.kind) {
    case TransportErrorKind::Dns:
      retryable = true;
      break;
    case TransportErrorKind::ConnectionFailed:
    case TransportErrorKind::Io:
      // The conditional covers both `||` parts: with an I/O error, its kind or a TLS error
      // suffices; without one, only the TLS error can.
      retryable = io ? is_retryable_kind(*io->io_kind) || error.tls_error.has_value() : error.tls_error.has_value();
      break;
    default:
      break;
  }
  const FailureCode code = transport_code(error, io);
  return DownloadFailure::make(code, Error(failure_message(code, transport_error_kind_name(error.kind), details)), retryable);
}

}  // namespace kavrel
