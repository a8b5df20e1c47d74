/*
 * Runs the retry loop with scripted attempts and checks how often an attempt is made, how long the
 * loop waits between two of them, and what it writes to the diagnostics and the final error. Each
 * test builds its setup from a TestEnv, whose clock records the sleeps, whose log keeps the lines
 * and whose cancel flag the loop obeys. The attempts fill in the trace they are handed, and the
 * loop turns that trace into the attempt lines. The last tests call the delay and formatting
 * helpers directly, without a loop.
 */
#include "downloader/attempts.h"

#include <gtest/gtest.h>

#include "download_test_support.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

// An attempt that fails retryably `failures` times (with `retry_after`), then succeeds.
struct Flaky {
  // Compared with the calls made so far, the current one included: with 1, call 1 fails and call 2
  // succeeds. Tests that want the loop itself to give up use 10, more than it ever makes.
  int failures;
  std::chrono::milliseconds retry_after{0};
  bool retryable = true;
  int calls = 0;

  // The returned function holds a pointer to this object, so the Flaky must outlive the run; in
  // return the test can read `calls` afterwards.
  AttemptFunction function() {
    return [this](std::uint32_t, AttemptTrace& trace) -> std::optional<DownloadFailure> {
      ++calls;
      trace.origins = {engine_test::kOrigin};
      if (calls > failures) {
        trace.status = 200;
        return std::nullopt;
      }
      trace.status = 503;
      return DownloadFailure::make(FailureCode::HttpStatus, Error("请求下载地址失败：HTTP 503"), retryable, retry_after);
    };
  }
};

// Looking backwards from position 0 can match only at the start, so a line that merely contains
// the prefix further in is left out.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

TEST(AttemptsTest, FourRetryableFailuresWaitThreeTimesWithinTheirBounds) {
  // The ends and the middle of the jitter range; the last value is the largest float below 1,
  // which catches a delay rounded up onto its excluded upper bound.
  for (float u : {0.0f, 0.5f, 0.99999994f}) {
    engine_test::TestEnv t;
    DownloadSetup setup = t.make(nullptr);
    setup.jitter = [u] { return u; };
    Flaky flaky{10};
    Status result = run_attempts(setup, flaky.function());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(flaky.calls, 4);
    // Two links: the summary with the number of attempts, and the last attempt's error with its
    // trace added in brackets.
    EXPECT_EQ(result.error().chain().size(), 2u);
    EXPECT_EQ(result.error().message(), "下载失败（已尝试 4 次）");
    EXPECT_EQ(result.error().text(),
              "下载失败（已尝试 4 次）: 请求下载地址失败：HTTP 503（attempt=4 status=Some(503) downloaded=0 "
              "expected=None elapsed_ms=0 origins=[\"http://127.0.0.1:8080\"]）");

    const auto delays = lines_starting(t.log.diagnostics(), "retry_delay_ms=");
    ASSERT_EQ(delays.size(), 3u);
    // Each wait is its base of 1, 3 or 8 s times (1 + u), so it lies between the base and just
    // under twice the base.
    const std::int64_t bounds[3][2] = {{1000, 2000}, {3000, 6000}, {8000, 16000}};
    for (int i = 0; i < 3; ++i) {
      // 15 is the length of "retry_delay_ms=", so only the number is parsed.
      const std::int64_t ms = std::stoll(delays[i].substr(15));
      EXPECT_GE(ms, bounds[i][0]) << "u=" << u;
      EXPECT_LT(ms, bounds[i][1]) << "u=" << u;
    }
    // Every slice of a wait is at most 100 ms, and the waits add up to the reported delays.
    for (auto slice : t.clock.sleeps()) EXPECT_LE(slice, 100ms);
    // The sum is 12 s times (1 + u), for example 18 s at u = 0.5. The tolerance is far below a
    // millisecond, so the time slept has to keep the fraction that the logged number drops.
    const auto expected_total = std::chrono::duration<double>(1.0 + u) + std::chrono::duration<double>(3.0 + 3.0 * u) +
                                std::chrono::duration<double>(8.0 + 8.0 * u);
    EXPECT_NEAR(std::chrono::duration<double>(t.clock.slept()).count(), expected_total.count(), 1e-6);
  }
}

TEST(AttemptsTest, DiagnosticsOfAFailureThenASuccess) {
  engine_test::TestEnv t;
  Flaky flaky{1};
  // The jitter is left as the environment sets it; the 1500 ms below is the 1 s base with a jitter
  // of 0.5.
  ASSERT_TRUE(run_attempts(t.make(nullptr), flaky.function()).ok());
  EXPECT_EQ(t.log.diagnostics(),
            (std::vector<std::string>{
                "attempt=1 status=Some(503) downloaded=0 expected=None elapsed_ms=0 origins=[\"http://127.0.0.1:8080\"] "
                "retryable=true error=请求下载地址失败：HTTP 503",
                "retry_delay_ms=1500",
                "attempt=2 status=Some(200) downloaded=0 expected=None elapsed_ms=0 origins=[\"http://127.0.0.1:8080\"] "
                "result=success",
            }));
}

TEST(AttemptsTest, EachAttemptStartsWithAnEmptyTrace) {
  engine_test::TestEnv t;
  int calls = 0;
  // The first attempt fills every field; the second fails before it sends anything.
  ASSERT_FALSE(run_attempts(t.make(nullptr), [&](std::uint32_t, AttemptTrace& trace) -> std::optional<DownloadFailure> {
                 if (++calls == 1) {
                   trace = AttemptTrace{5000, 1000, {engine_test::kOrigin}, 503};
                   return DownloadFailure::make(FailureCode::HttpStatus, Error("请求下载地址失败：HTTP 503"), true);
                 }
                 // Returns without touching the trace, so anything left over from the first
                 // attempt would show up in the second line.
                 return DownloadFailure::make(FailureCode::CacheFailed, Error("创建下载缓存失败"), false);
               }).ok());
  const auto attempts = lines_starting(t.log.diagnostics(), "attempt=");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].rfind("attempt=1 status=Some(503) downloaded=1000 expected=Some(5000) ", 0), 0u) << attempts[0];
  EXPECT_EQ(attempts[1], "attempt=2 status=None downloaded=0 expected=None elapsed_ms=0 origins=[] retryable=false "
                         "error=创建下载缓存失败");
}

TEST(AttemptsTest, NotRetryableEndsAtOnce) {
  engine_test::TestEnv t;
  Flaky flaky{10, 0ms, false};
  Status result = run_attempts(t.make(nullptr), flaky.function());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(flaky.calls, 1);
  EXPECT_EQ(result.error().text().rfind("下载失败（已尝试 1 次）: 请求下载地址失败：HTTP 503（attempt=1 ", 0), 0u)
      << result.error().text();
  EXPECT_TRUE(t.clock.sleeps().empty());
}

// The server's delay replaces the jittered one only when it is longer: against 1500 ms, 1200 ms
// changes nothing and 1501 ms wins by one.
TEST(AttemptsTest, TheServersLongerDelayWins) {
  const struct {
    std::chrono::milliseconds retry_after;
    std::string line;
  } cases[] = {{30s, "retry_delay_ms=30000"}, {1200ms, "retry_delay_ms=1500"}, {1501ms, "retry_delay_ms=1501"}};
  for (const auto& c : cases) {
    engine_test::TestEnv t;
    Flaky flaky{1, c.retry_after};
    ASSERT_TRUE(run_attempts(t.make(nullptr), flaky.function()).ok());
    EXPECT_TRUE(t.log.has_diagnostic(c.line)) << c.line;
  }
}

TEST(AttemptsTest, CancelDuringAWaitEndsWithinASlice) {
  engine_test::TestEnv t;
  DownloadSetup setup = t.make(nullptr);
  // Makes the waits 1.99 s, 5.97 s and 15.92 s; the first two appear again in the hook's
  // condition.
  setup.jitter = [] { return 0.99f; };
  Flaky flaky{10};
  // The third wait is 8 s + jitter (about 16 s); the flag is set 5 s into it.
  std::chrono::nanoseconds cancel_at{0};
  t.clock.on_sleep = [&] {
    // The third call has failed by the time the third wait starts, and 12.96 s slept in total is 5
    // s into it. The check for zero keeps the time of the first hit, so a later slice could not
    // move it and hide a late stop.
    if (flaky.calls == 3 && cancel_at == 0ns && t.clock.slept() >= 1.99s + 5.97s + 5s) {
      t.cancel->store(true);
      cancel_at = t.clock.slept();
    }
  };
  Status result = run_attempts(setup, flaky.function());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(flaky.calls, 3);  // no further attempt
  EXPECT_EQ(t.clock.slept(), cancel_at);  // not one more slice after the flag
  EXPECT_EQ(result.error().text(), "下载失败（已尝试 3 次）: 下载已取消");
}

TEST(AttemptsTest, CancelBeforeAnyAttemptWritesNoLine) {
  engine_test::TestEnv t;
  t.cancel->store(true);
  // This attempt would succeed if it were called, so the failure can come only from the flag.
  Flaky flaky{0};
  Status result = run_attempts(t.make(nullptr), flaky.function());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(flaky.calls, 0);
  EXPECT_TRUE(t.log.diagnostics().empty());
  EXPECT_EQ(result.error().text(), "下载失败（已尝试 0 次）: 下载已取消");
}

TEST(AttemptsTest, CancelAfterAFailedAttemptDoesNotWait) {
  engine_test::TestEnv t;
  Flaky flaky{10};
  AttemptFunction inner = flaky.function();
  Status result = run_attempts(t.make(nullptr), [&](std::uint32_t n, AttemptTrace& trace) {
    // Set while the attempt is running; the attempt still fails retryably, so the loop has to look
    // at the flag before its first slice of waiting.
    t.cancel->store(true);
    return inner(n, trace);
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(flaky.calls, 1);
  EXPECT_TRUE(t.clock.sleeps().empty());
}

TEST(AttemptsTest, BaseDelays) {
  std::optional<std::chrono::seconds> base;
  std::vector<std::int64_t> seen;
  // Starting from no previous delay gives 1 s, then each is three times the last, held at 8 s: 1,
  // 3, 9 cut to 8, and 8 from there on.
  for (int i = 0; i < 5; ++i) seen.push_back((base = next_base_delay(base))->count());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 3, 8, 8, 8}));
  EXPECT_EQ(next_base_delay(2s), 6s);
  // 3 s times 1.5 is 4500 ms; the server's delay in the next check is longer by 1 ms and is taken
  // unchanged.
  EXPECT_EQ(retry_wait(3s, 0.5f, 0ms), 4500ms);
  EXPECT_EQ(retry_wait(3s, 0.5f, 4501ms), 4501ms);
}

TEST(AttemptsTest, AttemptLineFormat) {
  AttemptTrace trace;
  EXPECT_EQ(attempt_base_line(2, trace, 0ms),
            "attempt=2 status=None downloaded=0 expected=None elapsed_ms=0 origins=[]");
  trace.status = 206;
  trace.downloaded = 1000;
  trace.expected = 5000;
  trace.origins = {"http://a", "https://b:8443"};
  EXPECT_EQ(attempt_base_line(1, trace, 1234ms),
            "attempt=1 status=Some(206) downloaded=1000 expected=Some(5000) elapsed_ms=1234 "
            "origins=[\"http://a\", \"https://b:8443\"]");
  trace.pieces_retried = 0;  // a transfer in pieces, even when no piece was asked again
  EXPECT_EQ(attempt_base_line(1, trace, 1234ms),
            "attempt=1 status=Some(206) downloaded=1000 expected=Some(5000) elapsed_ms=1234 "
            "origins=[\"http://a\", \"https://b:8443\"] pieces_retried=0");
  // The explicit length of 4 covers both control characters, which come out as unpadded hex in
  // braces. The text null stays a quoted string like the others.
  EXPECT_EQ(format_origins({"a\"b", "c\\d", "e\nf\tg\rh", std::string("i\x01j\x7f", 4), "null"}),
            "[\"a\\\"b\", \"c\\\\d\", \"e\\nf\\tg\\rh\", \"i\\u{1}j\\u{7f}\", \"null\"]");
}

}  // namespace
}  // namespace kavrel
