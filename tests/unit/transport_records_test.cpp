#include "downloader/network/transport_records.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/io_error.h"

namespace kavrel {
namespace {

TEST(TransportRecordsTest, FailureTextIsTheWholeChain) {
  DownloadFailure failure = DownloadFailure::make(
      FailureCode::BodyRead, Error("下载游戏包失败", Error("读取响应失败", Error::os(10060, "The operation timed out."))), true);
  EXPECT_EQ(failure.text(), "下载游戏包失败: 读取响应失败: The operation timed out. (os error 10060)");
  EXPECT_TRUE(failure.retryable);
  EXPECT_EQ(failure.retry_after.count(), 0);

  DownloadFailure delayed = DownloadFailure::make(FailureCode::HttpStatus, Error("HTTP 503"), true, std::chrono::seconds(30));
  EXPECT_EQ(delayed.retry_after, std::chrono::seconds(30));
}

// The codes Windows, Winsock and WinHTTP report, as they are documented: the same failure under
// Windows and under Wine takes the same kind and the same retry decision.
TEST(TransportRecordsTest, SystemCodesTakeTheirKindAndRetryRule) {
  const struct {
    std::uint32_t code;
    const char* kind;
    bool retryable;
  } cases[] = {
      {12002, "TimedOut", true},             // ERROR_WINHTTP_TIMEOUT (Windows)
      {10060, "TimedOut", true},             // WSAETIMEDOUT (Wine)
      {12029, "ConnectionRefused", true},    // ERROR_WINHTTP_CANNOT_CONNECT
      {10061, "ConnectionRefused", true},    // WSAECONNREFUSED
      {1225, "ConnectionRefused", true},     // ERROR_CONNECTION_REFUSED
      {12030, "ConnectionReset", true},      // ERROR_WINHTTP_CONNECTION_ERROR
      {10054, "ConnectionReset", true},      // WSAECONNRESET
      {10053, "ConnectionAborted", true},    // WSAECONNABORTED
      {1236, "ConnectionAborted", true},     // ERROR_CONNECTION_ABORTED
      {995, "ConnectionAborted", true},      // ERROR_OPERATION_ABORTED
      {12017, "ConnectionAborted", true},    // ERROR_WINHTTP_OPERATION_CANCELLED
      {10057, "NotConnected", true},         // WSAENOTCONN
      {109, "BrokenPipe", true},             // ERROR_BROKEN_PIPE
      {232, "BrokenPipe", true},             // ERROR_NO_DATA
      {10035, "WouldBlock", true},           // WSAEWOULDBLOCK
      {10004, "Interrupted", true},          // WSAEINTR
      {38, "UnexpectedEof", true},           // ERROR_HANDLE_EOF
      {10014, "InvalidInput", false},        // WSAEFAULT: Wine's malformed chunk header
      {12152, "InvalidInput", false},        // ERROR_WINHTTP_INVALID_SERVER_RESPONSE
      {87, "InvalidInput", false},           // ERROR_INVALID_PARAMETER
      {2, "NotFound", false},                // ERROR_FILE_NOT_FOUND
      {3, "NotFound", false},                // ERROR_PATH_NOT_FOUND
      {5, "PermissionDenied", false},        // ERROR_ACCESS_DENIED
      {32, "PermissionDenied", false},       // ERROR_SHARING_VIOLATION
      {10013, "PermissionDenied", false},    // WSAEACCES
      {80, "AlreadyExists", false},          // ERROR_FILE_EXISTS
      {183, "AlreadyExists", false},         // ERROR_ALREADY_EXISTS
      {10048, "AlreadyExists", false},       // WSAEADDRINUSE
      {12157, "Other", false},               // ERROR_WINHTTP_SECURE_CHANNEL_ERROR: TLS, decided apart
      {12007, "Other", false},               // ERROR_WINHTTP_NAME_NOT_RESOLVED: Dns, decided apart
      {0, "Other", false},
  };
  for (const auto& c : cases) {
    const IoErrorKind kind = io_error_kind_of(c.code);
    EXPECT_EQ(io_error_kind_name(kind), c.kind) << c.code;
    EXPECT_EQ(is_retryable_kind(kind), c.retryable) << c.code;
  }
}

}  // namespace
}  // namespace kavrel
