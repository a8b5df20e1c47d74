/*
 * Reads response bodies through a BodyStream whose transport follows a script, and checks the
 * sizes and bytes of the reads, the cap on long bodies, errors, cancelling and the end of the body
 * thread. That thread reads the script ahead of the test, and the test's reads take what it has
 * queued. The script is shared between the test and the body, so a test can look at its counters,
 * release a blocked step and wait for the body's destruction even after the stream is gone.
 */
#include "downloader/network/body_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ranges>
#include <cstdio>
#include <vector>

#include "scripted_transport.h"
#include "watchdog.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::BodyScript;
using test::BodyStep;

// The stream stays empty when opening failed, so each test asserts it before reading.
struct OpenedBody {
  std::shared_ptr<BodyScript> script;
  std::optional<BodyStream> stream;
};

// Without a cancel flag the stream gets one of its own that nobody sets.
OpenedBody open_scripted(std::vector<BodyStep> steps, HttpHeaders headers = {}, CancelFlag cancel = {}) {
  auto script = std::make_shared<BodyScript>();
  script->steps.assign(steps.begin(), steps.end());
  Response response{"http://127.0.0.1/x", 200, std::move(headers), test::scripted_body(script)};
  auto opened = open_body_stream(std::move(response), cancel ? cancel : std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(std::holds_alternative<BodyStream>(opened));
  OpenedBody out{script, std::nullopt};
  if (auto* s = std::get_if<BodyStream>(&opened)) out.stream.emplace(std::move(*s));
  return out;
}

// Reads until a read returns 0 and keeps that 0 in the counts. An error is recorded as a test
// failure and ends the loop with the counts so far.
std::vector<std::size_t> read_all(BodyStream& stream, std::size_t buffer_size, std::vector<std::byte>* bytes = nullptr) {
  std::vector<std::size_t> counts;
  std::vector<std::byte> buffer(buffer_size);
  for (;;) {
    Result<std::size_t> n = stream.read(buffer);
    if (!n) {
      ADD_FAILURE() << n.error().text();
      return counts;
    }
    counts.push_back(*n);
    // Only the first n bytes belong to this read; the rest of the buffer may still hold bytes of
    // an earlier one.
    if (bytes) bytes->insert(bytes->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    if (*n == 0) return counts;
  }
}

TEST(BodyStreamTest, ChunkingOfBodies) {
  struct Case {
    const char* name;
    std::vector<BodyStep> steps;
    std::size_t buffer;
    std::vector<std::size_t> reads;  // what each read returns, the final 0 included
  };
  // 65,537 is one byte more than the buffer, so the second read returns a single byte. An empty
  // list of reads means the split is not fixed, and only the bytes and the final 0 are checked.
  const std::vector<Case> cases = {
      {"empty body", {BodyStep::end()}, 65536, {0}},
      {"65,537 bytes", {BodyStep::data(65537)}, 65536, {65536, 1, 0}},
      // A small buffer takes the bytes in pieces.
      {"small buffer", {BodyStep::data(10)}, 4, {4, 4, 2, 0}},
      // A read hands on what has arrived, however it was cut: here 10 and 5 bytes, which one read
      // or two may take.
      {"small pieces", {BodyStep::data(10), BodyStep::data(5)}, 65536, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedBody body = open_scripted(c.steps);
    ASSERT_TRUE(body.stream);
    std::vector<std::byte> bytes;
    const std::vector<std::size_t> reads = read_all(*body.stream, c.buffer, &bytes);
    if (!c.reads.empty()) {
      EXPECT_EQ(reads, c.reads);
    }
    std::size_t total = 0;
    for (std::size_t step_bytes : c.steps | std::views::transform([](const BodyStep& st) { return st.bytes; }))
      total += step_bytes;
    EXPECT_EQ(bytes.size(), total);
    EXPECT_EQ(reads.back(), 0u);
    // The expected byte depends on its position in the whole body, so a piece lost, repeated or
    // out of order shows up even when the total is right.
    for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], test::body_byte(i)) << i;
    // The body thread never asks for more than one chunk.
    EXPECT_LE(body.script->largest_request.load(), 65536u);
    std::vector<std::byte> buffer(16);
    EXPECT_EQ(*body.stream->read(buffer), 0u);  // ended stays ended
  }
}

TEST(BodyStreamTest, ReadCapOnlyForLengthsBeyond32BitsWithoutTransferEncoding) {
  struct Case {
    HttpHeaders headers;
    std::optional<std::uint64_t> cap;
  };
  // The cap starts at 4294967296, which is 2^32; one less gives none. A leading plus is accepted,
  // while a space, a minus or a value of 2^64 gives no cap. A Transfer-Encoding header rules the
  // cap out even when its value is empty.
  const std::vector<Case> cases = {
      {{{"Content-Length", "4294967296"}}, 4294967296u},
      {{{"content-length", "+18446744073709551615"}}, 18446744073709551615u},
      {{{"Content-Length", "4294967295"}}, std::nullopt},
      {{{"Content-Length", "4294967296"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
      {{{"Content-Length", "4294967296"}, {"Transfer-Encoding", ""}}, std::nullopt},
      {{{"Content-Length", "18446744073709551616"}}, std::nullopt},
      {{{"Content-Length", " 4294967296"}}, std::nullopt},
      {{{"Content-Length", "-4294967296"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A case without headers has no first item to take a label from.
    SCOPED_TRACE(c.headers.items().empty() ? "none" : c.headers.items()[0].second);
    EXPECT_EQ(body_read_cap(c.headers), c.cap);
  }
}

TEST(BodyStreamTest, CappedBodyStopsAtTheAnnouncedLengthThoughTheConnectionGoesOn) {
  // The extra 100 bytes keep the length off a chunk boundary: after 65,536 full chunks the last
  // one has to be cut short.
  constexpr std::uint64_t kLength = 4294967296u + 100;
  // The script never ends by itself, so a read of 0 can come only from the cap.
  OpenedBody body = open_scripted({BodyStep::endless()}, {{"Content-Length", std::to_string(kLength)}});
  ASSERT_TRUE(body.stream);
  std::vector<std::byte> buffer(65536);
  std::uint64_t total = 0;
  for (;;) {
    Result<std::size_t> n = body.stream->read(buffer);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    total += *n;
    // Checked inside the loop, because without a working cap the loop would never finish.
    ASSERT_LE(total, kLength);
  }
  EXPECT_EQ(total, kLength);
}

TEST(BodyStreamTest, ReadErrorsPassThroughWithTheirKind) {
  OpenedBody body = open_scripted(
      {BodyStep::data(10), BodyStep::fail(Error::io(IoErrorKind::InvalidInput, "Bad address", 10014))});
  ASSERT_TRUE(body.stream);
  std::vector<std::byte> buffer(65536);
  // The bytes that came before the error are handed out first; the error waits for the next read.
  EXPECT_EQ(*body.stream->read(buffer), 10u);
  Result<std::size_t> failed = body.stream->read(buffer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().io_kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(failed.error().text(), "Bad address (os error 10014)");
  // The body thread ended after the error: a further read finds the channel closed.
  Result<std::size_t> again = body.stream->read(buffer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().io_kind(), IoErrorKind::Other);
  EXPECT_EQ(again.error().text(), "下载网络线程已退出");
}

TEST(BodyStreamTest, CancelEndsAWaitingReadWhileTheBodyThreadIsBlocked) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  OpenedBody body = open_scripted({BodyStep::data(3), BodyStep::block()}, {}, cancel);
  ASSERT_TRUE(body.stream);
  std::vector<std::byte> buffer(65536);
  // The 3 bytes before the stall reach the reader once their gathering time has passed; held
  // back, they would wait as long as the body thread stays blocked, here until the watchdog cancels.
  Result<std::size_t> first = Error("not read");
  {
    test::Watchdog watchdog([&] { cancel->store(true); });
    first = body.stream->read(buffer);
    EXPECT_FALSE(watchdog.disarm()) << "the bytes before the stall were held back from the reader";
  }
  if (!first || *first != 3u) {
    // FAIL returns from the test at once, so the blocked body is released before it.
    body.script->release();
    FAIL() << "the first read: " << (first ? std::to_string(*first) + " bytes" : first.error().text());
  }
  std::chrono::steady_clock::time_point set_at;
  std::thread canceller([&] {
    // Gives the read below time to start waiting, so the flag is set during the wait and not
    // before it.
    std::this_thread::sleep_for(50ms);
    // Taken before the flag is set, so the measured latency cannot leave out any of the reader's
    // delay.
    set_at = std::chrono::steady_clock::now();
    cancel->store(true);
  });
  Result<std::size_t> cancelled = body.stream->read(buffer);
  const auto returned_at = std::chrono::steady_clock::now();
  // set_at is a plain variable written by the other thread; joining first makes it safe to read.
  canceller.join();
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - set_at);
  std::printf("cancel latency of a waiting body read: %lld ms\n", static_cast<long long>(latency.count()));
  EXPECT_LT(latency, 500ms);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().io_kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(cancelled.error().text(), "下载已取消");
  // A further read says the same; the blocked body thread is untouched until it is released.
  EXPECT_EQ(body.stream->read(buffer).error().text(), "下载已取消");
  // Cancelling ends the read, not the body: the blocked thread still holds it.
  EXPECT_FALSE(body.script->destroyed.load());
  // Dropped while the body thread is still blocked, so this must not wait for that thread; the
  // release comes only afterwards.
  body.stream.reset();
  body.script->release();
  EXPECT_TRUE(body.script->wait_destroyed());
}

TEST(BodyStreamTest, BodyThreadStaysAtMostTwoChunksAheadAndEndsWhenTheStreamIsDropped) {
  OpenedBody body = open_scripted({BodyStep::endless()});
  ASSERT_TRUE(body.stream);
  // Lets the body thread run as far ahead as it can before its reads are counted.
  std::this_thread::sleep_for(100ms);
  // A chunk's worth queued, one read waiting to be queued.
  EXPECT_LE(body.script->reads.load(), 2);
  std::vector<std::byte> buffer(65536);
  EXPECT_EQ(*body.stream->read(buffer), 65536u);
  // The script is endless, so the body thread can end only because the stream is gone, even if it
  // was waiting for room to queue a chunk.
  body.stream.reset();
  EXPECT_TRUE(body.script->wait_destroyed());
}

}  // namespace
}  // namespace kavrel
