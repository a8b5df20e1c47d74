/*
 * Two lookup tables without state: one turns a kind into the name that messages print, the other
 * turns an error code into a kind. Windows, Winsock and WinHTTP codes can share one switch because
 * their numbers do not overlap: the system codes used here end at 1236, Winsock starts at 10004
 * and WinHTTP at 12002. A number listed twice would not compile.
 */
#include "support/io_error.h"

namespace kavrel {

// The view points at a string literal, so it stays valid for the whole run and may be kept without
// a copy.
std::string_view io_error_kind_name(IoErrorKind kind) {
  // With no default, a compiler can warn when a new enumerator has no case here; the return after
  // the switch covers a value outside the enumeration.
  switch (kind) {
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

namespace {
// Windows system error codes.
constexpr std::uint32_t kFileNotFound = 2, kPathNotFound = 3, kAccessDenied = 5, kSharingViolation = 32,
                        kHandleEof = 38, kFileExists = 80, kInvalidParameter = 87, kBrokenPipe = 109,
                        kAlreadyExists = 183, kNoData = 232, kOperationAborted = 995,
                        kConnectionRefused = 1225, kConnectionAborted = 1236;
// Winsock.
constexpr std::uint32_t kWsaEintr = 10004, kWsaEacces = 10013, kWsaEfault = 10014, kWsaEinval = 10022,
                        kWsaEwouldblock = 10035, kWsaEaddrinuse = 10048, kWsaEconnaborted = 10053,
                        kWsaEconnreset = 10054, kWsaEnotconn = 10057, kWsaEtimedout = 10060,
                        kWsaEconnrefused = 10061;
// WinHTTP.
constexpr std::uint32_t kWinHttpTimeout = 12002, kWinHttpOperationCancelled = 12017,
                        kWinHttpCannotConnect = 12029, kWinHttpConnectionError = 12030,
                        kWinHttpInvalidServerResponse = 12152;
}  // namespace

// Many codes fall on one kind, so the kind cannot be turned back into its code; a caller that
// needs the exact cause must keep the number as well.
IoErrorKind io_error_kind_of(std::uint32_t os_code) {
  switch (os_code) {
    case kFileNotFound:
    case kPathNotFound:
      return IoErrorKind::NotFound;
    case kAccessDenied:
    // A file held open by another program lands beside a refused access, so the kind alone does
    // not tell them apart.
    case kSharingViolation:
    case kWsaEacces:
      return IoErrorKind::PermissionDenied;
    case kFileExists:
    case kAlreadyExists:
    case kWsaEaddrinuse:
      return IoErrorKind::AlreadyExists;
    case kHandleEof:
      return IoErrorKind::UnexpectedEof;
    case kInvalidParameter:
    case kWsaEinval:
    case kWsaEfault:  // Wine's WinHTTP fails a malformed chunk header with this code
    case kWinHttpInvalidServerResponse:
      return IoErrorKind::InvalidInput;
    case kBrokenPipe:
    case kNoData:
      return IoErrorKind::BrokenPipe;
    case kOperationAborted:
    case kConnectionAborted:
    case kWsaEconnaborted:
    case kWinHttpOperationCancelled:
      return IoErrorKind::ConnectionAborted;
    case kConnectionRefused:
    case kWsaEconnrefused:
    case kWinHttpCannotConnect:
      return IoErrorKind::ConnectionRefused;
    case kWsaEconnreset:
    case kWinHttpConnectionError:
      return IoErrorKind::ConnectionReset;
    case kWsaEnotconn:
      return IoErrorKind::NotConnected;
    case kWsaEwouldblock:
      return IoErrorKind::WouldBlock;
    case kWsaEintr:
      return IoErrorKind::Interrupted;
    case kWsaEtimedout:
    case kWinHttpTimeout:
      return IoErrorKind::TimedOut;
    // Zero lands here too, so Other by itself does not prove that something failed.
    default:
      return IoErrorKind::Other;
  }
}

}  // namespace kavrel
