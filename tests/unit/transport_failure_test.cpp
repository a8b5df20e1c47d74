/*
 * Turns transport errors into download failures and compares the message, the retry decision and
 * the delay. The message starts from the error kind and adds the I/O details if the cause chain
 * holds an I/O error, otherwise the TLS text if there is one.
 */
#include "downloader/network/transport_failure.h"

#include <gtest/gtest.h>

namespace kavrel {
namespace {

TEST(TransportFailureTest, MessageAndRetryByKindAndCause) {
  struct Case {
    TransportError error;
    std::string text;
    bool retryable;
  };
  // The retry decision depends on more than the I/O kind. TimedOut is retried under Io but not
  // under UnknownScheme, and Dns is retried with no I/O error at all. ConnectionFailed with I/O
  // kind Other is retried when a TLS text is present, while ConnectionFailed with neither detail
  // is not. If both details exist, the message shows the I/O one. With neither, the space after
  // the kind name remains, so the expected strings end in a blank.
  const std::vector<Case> cases = {
      {{TransportErrorKind::ConnectionFailed,
        Error::io(IoErrorKind::ConnectionRefused, "无法与服务器建立连接", 12029), std::nullopt},
       "请求下载地址失败：ConnectionFailed kind=ConnectionRefused os_code=Some(12029) 无法与服务器建立连接 (os error 12029)",
       true},
      {{TransportErrorKind::Io, Error::io(IoErrorKind::TimedOut, "The operation timed out", 10060), std::nullopt},
       "请求下载地址失败：Io kind=TimedOut os_code=Some(10060) The operation timed out (os error 10060)", true},
      // The first I/O error of the chain counts, however deep; one without a code shows None.
      {{TransportErrorKind::Io, Error("reading the head", Error::io(IoErrorKind::ConnectionReset, "reset")),
        std::nullopt},
       "请求下载地址失败：Io kind=ConnectionReset os_code=None reset", true},
      {{TransportErrorKind::Io, Error::io(IoErrorKind::PermissionDenied, "denied", 5), std::nullopt},
       "请求下载地址失败：Io kind=PermissionDenied os_code=Some(5) denied (os error 5)", false},
      // A TLS failure without an I/O error shows the TLS text and may be retried.
      {{TransportErrorKind::ConnectionFailed, Error::os(12175, "A security error occurred"),
        "A security error occurred (os error 12175)"},
       "请求下载地址失败：ConnectionFailed tls=A security error occurred (os error 12175)", true},
      {{TransportErrorKind::ConnectionFailed, Error::io(IoErrorKind::Other, "handshake", 12157), "handshake"},
       "请求下载地址失败：ConnectionFailed kind=Other os_code=Some(12157) handshake (os error 12157)", true},
      {{TransportErrorKind::ConnectionFailed, std::nullopt, std::nullopt}, "请求下载地址失败：ConnectionFailed ",
       false},
      {{TransportErrorKind::Dns, Error::os(12007, "name not resolved"), std::nullopt}, "请求下载地址失败：Dns ", true},
      {{TransportErrorKind::UnknownScheme, Error::io(IoErrorKind::TimedOut, "t"), std::nullopt},
       "请求下载地址失败：UnknownScheme kind=TimedOut os_code=None t", false},
      {{TransportErrorKind::BadHeader, std::nullopt, "tls text"}, "请求下载地址失败：BadHeader tls=tls text", false},
      {{TransportErrorKind::Http, std::nullopt, std::nullopt}, "请求下载地址失败：HTTP ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DownloadFailure failure = transport_failure(c.error);
    EXPECT_EQ(failure.text(), c.text);
    EXPECT_EQ(failure.retryable, c.retryable);
    // A transport failure carries no waiting time, even when it may be retried.
    EXPECT_EQ(failure.retry_after.count(), 0);
  }
}

}  // namespace
}  // namespace kavrel
