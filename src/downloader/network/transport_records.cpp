/*
 * Sorts I/O error kinds into those another attempt may get past, such as a refused or dropped
 * connection or a timeout, and those that a repeat is not expected to change.
 */
#include "downloader/network/transport_records.h"

namespace kavrel {

bool is_retryable_kind(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::WouldBlock:
    case IoErrorKind::TimedOut:
    case IoErrorKind::Interrupted:
    case IoErrorKind::UnexpectedEof:
      return true;
    case IoErrorKind::InvalidInput:
    case IoErrorKind::NotFound:
    case IoErrorKind::PermissionDenied:
    case IoErrorKind::AlreadyExists:
    case IoErrorKind::Other:
      return false;
  }
  // Reached only by a value that matches no case above, which counts as not retryable.
  return false;
}

}  // namespace kavrel
