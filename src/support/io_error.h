// The kinds of system (I/O) error the launcher tells apart, and the one place that maps Windows,
// Winsock and WinHTTP codes onto them.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavrel {

enum class IoErrorKind {
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  WouldBlock,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  InvalidInput,  // malformed data from the peer, such as a broken chunked coding
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Other,
};

// The kind's name as messages print it ("TimedOut", "ConnectionRefused", ...).
std::string_view io_error_kind_name(IoErrorKind kind);

// The kind of a Windows system error, Winsock error or WinHTTP error code. The same failure has
// different codes under Windows and under Wine (a receive timeout is 12002 on Windows and 10060
// under Wine); both map to one kind. Unknown codes are Other.
IoErrorKind io_error_kind_of(std::uint32_t os_code);

}  // namespace kavrel
