/*
 * Checks the downloader's records: the text and retry data of a failure, the I/O error kinds that
 * count as retryable, and the empty state of a new trace.
 */
#include "downloader/download_records.h"

#include <gtest/gtest.h>

namespace kavrel {
namespace {

TEST(DownloadRecordsTest, FailureTextIsTheWholeChain) {
  // The text joins the chain from the outermost error inwards with colons; the system code follows
  // the innermost message.
  DownloadFailure failure = DownloadFailure::make(
      Error("下载游戏包失败", Error("读取响应失败", Error::os(10060, "The operation timed out."))), true);
  EXPECT_EQ(failure.text(), "下载游戏包失败: 读取响应失败: The operation timed out. (os error 10060)");
  EXPECT_TRUE(failure.retryable);
  // Without a delay argument retry_after is zero.
  EXPECT_EQ(failure.retry_after.count(), 0);

  DownloadFailure delayed = DownloadFailure::make(Error("HTTP 503"), true, std::chrono::seconds(30));
  EXPECT_EQ(delayed.retry_after, std::chrono::seconds(30));
}

TEST(DownloadRecordsTest, RetryableKinds) {
  for (IoErrorKind kind : {IoErrorKind::ConnectionRefused, IoErrorKind::ConnectionReset,
                           IoErrorKind::ConnectionAborted, IoErrorKind::NotConnected, IoErrorKind::BrokenPipe,
                           IoErrorKind::WouldBlock, IoErrorKind::TimedOut, IoErrorKind::Interrupted,
                           IoErrorKind::UnexpectedEof})
    EXPECT_TRUE(is_retryable_kind(kind)) << static_cast<int>(kind);
  // Other is among these, so an error without a more exact kind is not retried on its kind alone.
  for (IoErrorKind kind : {IoErrorKind::NotFound, IoErrorKind::PermissionDenied, IoErrorKind::Other})
    EXPECT_FALSE(is_retryable_kind(kind)) << static_cast<int>(kind);
}

TEST(DownloadRecordsTest, FreshRecordsAreEmpty) {
  // An absent status or length stays distinct from a zero.
  const AttemptTrace trace;
  EXPECT_FALSE(trace.status.has_value());
  EXPECT_FALSE(trace.expected.has_value());
  EXPECT_TRUE(trace.origins.empty());
  EXPECT_EQ(trace.downloaded, 0u);
}

}  // namespace
}  // namespace kavrel
