#include "downloader/segmented_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "download_test_support.h"
#include "downloader/package_download.h"
#include "support/format.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using engine_test::RangeFile;
using engine_test::RecordedRequest;
using engine_test::ScriptedReply;

// Segments are half-open, [start, end). The size is divided with the remainder going to the last
// one: 10485761 / 4 is 2621440 with 1 left over, so the last segment has 2621441 bytes.
TEST(SegmentedTransferTest, Split) {
  const struct {
    std::uint64_t total;
    std::uint32_t parts;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;
  } cases[] = {
      {2097152, 2, {{0, 1048576}, {1048576, 2097152}}},
      {3145727, 2, {{0, 1572863}, {1572863, 3145727}}},
      {10485761, 4, {{0, 2621440}, {2621440, 5242880}, {5242880, 7864320}, {7864320, 10485761}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    std::uint32_t index = 0;
    for (const Segment& s : split_segments(c.total, c.parts)) {
      EXPECT_EQ(s.index, index++);
      got.emplace_back(s.start, s.end);
    }
    EXPECT_EQ(got, c.segments) << c.total;
  }
}

// Large files aim at a fixed number of pieces, with the size rounded to the nearest MiB: 2111 MiB
// / 128 is 16.49, giving 16 MiB, and 2113 / 128 is 16.51, giving 17. The floor yields only when it
// would leave a connection without a piece, as with 6 MiB over four, which gives 1.5 MiB each.
TEST(SegmentedTransferTest, OrderedPieces) {
  constexpr std::uint64_t MiB = 1048576;
  const struct {
    std::uint64_t total;
    std::uint32_t parts;
    std::uint64_t piece;
  } sizes[] = {
      {512 * MiB, 4, 4 * MiB},        // the floor
      {2048 * MiB + 1, 4, 16 * MiB},  // about 128 pieces, each of whole MiB
      {512 * MiB + 120, 4, 4 * MiB},  // a few bytes more cut the same way
      {(2048 + 63) * MiB, 4, 16 * MiB},
      {(2048 + 65) * MiB, 4, 17 * MiB},
      {6 * MiB, 4, 6 * MiB / 4},      // every connection still has a piece
      {9 * MiB, 2, 4 * MiB},
  };
  for (const auto& c : sizes) {
    EXPECT_EQ(ordered_piece_size(c.total, c.parts, kMinOrderedPiece), c.piece) << c.total;
    // Rounding down gives more pieces than aimed at, hence the margin: 2111 MiB in pieces of 16
    // MiB makes 132.
    EXPECT_LE(ordered_pieces(c.total, c.piece).size(), kOrderedPieceCount * 9 / 8 + 1) << c.total;
  }
  // The file's last piece first, a whole piece; the one before it short.
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // For 9 MiB + 1 the last 4 MiB are cut off first, starting at 5 MiB + 1. What is left is cut
  // from the front, so the odd 1 MiB + 1 falls in the middle of the file. A file smaller than one
  // piece stays whole.
  const struct {
    std::uint64_t total, piece;
    Ranges expected;
  } orders[] = {
      {9 * MiB + 1, 4 * MiB, {{5 * MiB + 1, 9 * MiB + 1}, {0, 4 * MiB}, {4 * MiB, 5 * MiB + 1}}},
      {12 * MiB, 4 * MiB, {{8 * MiB, 12 * MiB}, {0, 4 * MiB}, {4 * MiB, 8 * MiB}}},
      {3 * MiB, 4 * MiB, {{0, 3 * MiB}}},
  };
  for (const auto& o : orders) {
    Ranges got;
    std::uint32_t index = 0;
    for (const Segment& s : ordered_pieces(o.total, o.piece)) {
      // The index numbers the pieces in the order they are fetched, not by their offset.
      EXPECT_EQ(s.index, index++);
      got.emplace_back(s.start, s.end);
    }
    EXPECT_EQ(got, o.expected) << o.total;
  }
}

TEST(SegmentedTransferTest, PiecesAlignedToTheSignedPiecesKeepTheTail) {
  // The tail, asked for before its check named the unit, stays; next comes the part of the unit the
  // tail starts in that lies before it, then the rest from the file's start in whole multiples of
  // the unit, the last one short.
  constexpr std::uint64_t MiB = 1048576;
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const struct {
    const char* what;
    std::uint64_t total, piece, unit;
    Ranges expected;
  } cases[] = {
      {"already a multiple", 12 * MiB + 5, 4 * MiB, 2 * MiB,
       {{8 * MiB + 5, 12 * MiB + 5}, {8 * MiB, 8 * MiB + 5}, {0, 4 * MiB}, {4 * MiB, 8 * MiB}}},
      {"rounded up to the unit", 20 * MiB, 4 * MiB, 3 * MiB,
       {{16 * MiB, 20 * MiB}, {15 * MiB, 16 * MiB}, {0, 6 * MiB}, {6 * MiB, 12 * MiB}, {12 * MiB, 15 * MiB}}},
      {"the tail starts on a unit", 16 * MiB, 4 * MiB, 2 * MiB,
       {{12 * MiB, 16 * MiB}, {0, 4 * MiB}, {4 * MiB, 8 * MiB}, {8 * MiB, 12 * MiB}}},
      {"a unit larger than the pieces", 13 * MiB, 4 * MiB, 5 * MiB, {{9 * MiB, 13 * MiB}, {5 * MiB, 9 * MiB}, {0, 5 * MiB}}},
      {"a unit larger than the body", 7 * MiB, 4 * MiB, 5 * MiB, {{3 * MiB, 7 * MiB}, {0, 3 * MiB}}},
      {"no unit", 9 * MiB + 1, 4 * MiB, 0, {{5 * MiB + 1, 9 * MiB + 1}, {0, 4 * MiB}, {4 * MiB, 5 * MiB + 1}}},
      {"the tail alone", 3 * MiB, 4 * MiB, 2 * MiB, {{0, 3 * MiB}}},
  };
  for (const auto& c : cases) {
    Ranges got;
    std::uint32_t index = 0;
    for (const Segment& s : align_pieces(ordered_pieces(c.total, c.piece), c.unit)) {
      EXPECT_EQ(s.index, index++) << c.what;
      got.emplace_back(s.start, s.end);
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// A failure that cannot be retried wins wherever it stands and however long the other's delay is.
// Among retryable ones the longest delay wins, so the server's longest wait is respected, and with
// equal delays the later entry wins: "a" and "b" without a delay give "b".
TEST(SegmentedTransferTest, ChoiceOfTheFailure) {
  const auto failure = [](const char* text, bool retryable, std::chrono::milliseconds after = 0ms) {
    return std::optional<DownloadFailure>(DownloadFailure::make(FailureCode::SegmentRead, Error(text), retryable, after));
  };
  const struct {
    std::vector<std::optional<DownloadFailure>> results;
    std::optional<std::string> chosen;
  } cases[] = {
      {{std::nullopt, std::nullopt}, std::nullopt},
      {{failure("写入分段缓存失败", false), failure("读取分段失败，回退到单连接", true)}, "写入分段缓存失败"},
      {{failure("读取分段失败，回退到单连接", true), failure("写入分段缓存失败", false)}, "写入分段缓存失败"},
      {{failure("a", true, 5s), failure("b", true, 2s)}, "a"},
      {{failure("a", true, 2s), std::nullopt, failure("b", true, 5s)}, "b"},
      {{failure("a", true), failure("b", true)}, "b"},
      {{failure("a", false, 0ms), failure("b", true, 9s)}, "a"},
  };
  // Copied from the const table, because the results are moved out of the case.
  for (auto c : cases) {
    auto chosen = choose_segment_failure(std::move(c.results));
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->text(), *c.chosen);
    }
  }
}

// A segmented download of `size` bytes, with `tweak` changing the answer to some requests.
struct SegmentedCase {
  explicit SegmentedCase(std::uint64_t size) : file{engine_test::pattern_bytes(size)} {}
  ~SegmentedCase() {
    // This body runs before the members are destroyed. The handler has its own copy of `tweak`,
    // but the lambdas in it often refer back to the case, so the agent has to be closed while
    // those members still exist. The agent is null if run() was not called.
    if (agent) agent->close();  // `tweak` and `file` go with this object
  }

  RangeFile file;
  std::function<std::optional<ScriptedReply>(const RecordedRequest&)> tweak;
  std::function<std::thread(std::function<void()>)> start_thread;
  std::optional<std::uint64_t> min_piece_size;
  TailCheck check_tail;
  std::function<std::uint64_t()> piece_unit;
  std::function<WrittenCheck(std::uint64_t, std::uint64_t)> check_written;
  engine_test::TestEnv t;
  engine_test::MemoryCacheFile cache;
  std::shared_ptr<engine_test::ScriptedAgent> agent;

  Result<std::uint64_t> run() {
    // The handler owns what it uses: a hop the transfer gave up on may answer after the case ends.
    agent = std::make_shared<engine_test::ScriptedAgent>([file = file, tweak = tweak](const RecordedRequest& r,
                                                                                       std::size_t) {
      if (tweak) {
        if (auto reply = tweak(r)) return *reply;
      }
      return file.reply(r);
    });
    DownloadSetup setup = t.make(agent);
    setup.start_thread = start_thread;
    setup.min_piece_size = min_piece_size;
    setup.check_tail = check_tail;
    setup.piece_unit = piece_unit;
    setup.check_written = check_written;
    return download_to_cache(setup, cache);
  }
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& r : agent->requests()) out.push_back(r.range.value_or("none"));
    std::sort(out.begin() + 1, out.end());  // the segments' order is the threads'
    return out;
  }
};

// An HTTP range includes its last byte, so the segment [0, 1048576) is asked for as
// bytes=0-1048575. 5000000 bytes give four segments of 1250000.
TEST(SegmentedTransferTest, ProbeWithAStrongTagSplitsTheTransfer) {
  const struct {
    std::uint64_t size;
    std::vector<std::string> ranges;
  } cases[] = {
      {2097152, {"bytes=0-0", "bytes=0-1048575", "bytes=1048576-2097151"}},
      {5000000, {"bytes=0-0", "bytes=0-1249999", "bytes=1250000-2499999", "bytes=2500000-3749999",
                 "bytes=3750000-4999999"}},
      {10485761, {"bytes=0-0", "bytes=0-2621439", "bytes=2621440-5242879", "bytes=5242880-7864319",
                  "bytes=7864320-10485760"}},
  };
  for (const auto& c : cases) {
    SegmentedCase s(c.size);
    Result<std::uint64_t> size = s.run();
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_EQ(*size, c.size);
    EXPECT_TRUE(s.cache.data() == s.file.content);
    EXPECT_TRUE(s.cache.shared().published);
    EXPECT_EQ(s.ranges(), c.ranges);
    for (const auto& r : s.agent->requests()) {
      // The probe is left out because it is what supplies the tag. The segments send it as
      // If-Range, which ties them to the same version of the file: a server whose file has changed
      // answers with the whole new file instead of a part.
      if (r.range != "bytes=0-0") {
        EXPECT_EQ(r.if_range, "\"v1\"");
      }
    }
    const auto lines = s.t.log.diagnostics();
    ASSERT_EQ(lines.size(), 2u);
    // One less than the number of requests, since the probe is not a part.
    EXPECT_EQ(lines[0], "parallel_parts=" + std::to_string(c.ranges.size() - 1));
    // The attempt line shows the probe's status and origin.
    EXPECT_EQ(lines[1], "attempt=1 status=Some(206) downloaded=" + std::to_string(c.size) + " expected=Some(" +
                            std::to_string(c.size) + ") elapsed_ms=0 origins=[\"http://127.0.0.1:8080\"] result=success");
    const auto progress = s.t.log.progress();
    // Only the first and last reports are fixed; how many come between them depends on the
    // threads.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), (DownloadProgress{c.size, 0, 0}));
    EXPECT_EQ(progress.back(), (DownloadProgress{c.size, c.size, 0}));
  }
}

TEST(SegmentedTransferTest, SegmentsRequestTheUrlThatAnsweredTheProbe) {
  SegmentedCase s(2097152);
  s.tweak = [](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    // Only the original address redirects; the mirror answers from the file.
    if (r.url != engine_test::kUrl) return std::nullopt;
    ScriptedReply redirect = engine_test::status_reply(302, {{"Location", "http://127.0.0.1:9090/mirror/GameSetup.zip"}});
    return redirect;
  };
  Result<std::uint64_t> size = s.run();
  ASSERT_TRUE(size.ok()) << size.error().text();
  const auto requests = s.agent->requests();
  // The redirect, the probe's second hop and two segments. Segments that started again from the
  // original address would each be redirected, making six.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].url, engine_test::kUrl);
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].url, "http://127.0.0.1:9090/mirror/GameSetup.zip");
  EXPECT_TRUE(s.cache.data() == s.file.content);
}

ScriptedReply reset_mid_body(const RangeFile& f, const RecordedRequest& r) {
  ScriptedReply reply = f.reply(r);
  // The body is a list of steps: 70000 bytes, then a read error. That is less than a 256 KiB piece
  // or a 1 MiB segment, so the error comes after some bytes were delivered but before the range is
  // complete. The first step has to be text, or std::get throws.
  reply.body = {std::get<std::string>(reply.body[0]).substr(0, 70000), IoErrorKind::ConnectionReset};
  return reply;
}

// A segment whose answer does not fit fails the first attempt; the second fetches the whole file
// over one connection.
TEST(SegmentedTransferTest, AMismatchedSegmentFallsBackToOneConnection) {
  // The second of two 1 MiB segments. The probe and the fallback do not match it, so only this
  // request gets the bad answer.
  const std::string second = "bytes=1048576-2097151";
  const struct {
    const char* name;
    std::function<ScriptedReply(const RangeFile&, const RecordedRequest&)> answer;
    std::string error;
  } cases[] = {
      {"whole file", [](const RangeFile& f, const RecordedRequest&) { return engine_test::full_reply(f.content); },
       "分段响应不匹配（HTTP 200），回退到单连接"},
      {"other tag",
       [](const RangeFile& f, const RecordedRequest& r) {
         RangeFile other = f;
         other.etag = "\"v2\"";
         RecordedRequest plain = r;
         // Without If-Range the file still answers 206, now with the other tag. With it, the
         // mismatch would call for the whole file, which is the case before this one.
         plain.if_range.reset();
         return other.reply(plain);
       },
       "分段响应不匹配（HTTP 206），回退到单连接"},
      {"wrong range",
       [](const RangeFile& f, const RecordedRequest& r) {
         RecordedRequest shifted = r;
         // Starts one byte too early: a valid partial answer, but to another request.
         shifted.range = "bytes=1048575-2097151";
         return f.reply(shifted);
       },
       "分段响应不匹配（HTTP 206），回退到单连接"},
      {"other total and no tag, so the total is the only sign of another file",
       [](const RangeFile& f, const RecordedRequest& r) {
         ScriptedReply reply = f.reply(r);
         reply.headers = {{"Content-Range", "bytes 1048576-2097151/3000000"}, {"Content-Length", "1048576"}};
         return reply;
       },
       "分段响应不匹配（HTTP 206），回退到单连接"},
      {"Content-Length not the range's",
       [](const RangeFile& f, const RecordedRequest& r) {
         ScriptedReply reply = f.reply(r);
         // The range holds 1048576 bytes, so this length is one short and contradicts
         // Content-Range before any body is read.
         reply.headers = {{"ETag", f.etag}, {"Content-Range", "bytes 1048576-2097151/2097152"},
                          {"Content-Length", "1048575"}};
         return reply;
       },
       "分段响应不匹配（HTTP 206），回退到单连接"},
      {"reset mid-body", reset_mid_body, "读取分段失败，回退到单连接: scripted read error"},
      {"short body",
       [](const RangeFile& f, const RecordedRequest& r) {
         ScriptedReply reply = f.reply(r);
         // The body ends without a read error, so only counting the bytes shows that some are
         // missing.
         reply.body = {std::get<std::string>(reply.body[0]).substr(0, 70000)};
         return reply;
       },
       "分段正文长度不符，回退到单连接"},
      {"long body",
       [](const RangeFile& f, const RecordedRequest& r) {
         ScriptedReply reply = f.reply(r);
         // Content-Length is left out, so the headers agree with the request and the excess shows
         // only in the body.
         reply.headers = {{"ETag", f.etag}, {"Content-Range", "bytes 1048576-2097151/2097152"}};
         reply.body = {std::get<std::string>(reply.body[0]) + "extra"};
         return reply;
       },
       "分段正文长度不符，回退到单连接"},
  };
  for (const auto& c : cases) {
    SegmentedCase s(2097152);
    s.tweak = [&](const RecordedRequest& r) -> std::optional<ScriptedReply> {
      if (r.range == second) return c.answer(s.file, r);
      return std::nullopt;
    };
    Result<std::uint64_t> size = s.run();
    ASSERT_TRUE(size.ok()) << c.name << ": " << size.error().text();
    EXPECT_TRUE(s.cache.data() == s.file.content) << c.name;
    // The probe, the failing segment, its sibling's unless the stop came first, the fallback.
    const auto requests = s.agent->requests();
    ASSERT_GE(requests.size(), 3u) << c.name;
    ASSERT_LE(requests.size(), 4u) << c.name;
    // The fallback sends neither Range nor If-Range: it wants the file from its beginning,
    // whatever version the server now has.
    EXPECT_EQ(requests.back().range, std::nullopt) << c.name;
    EXPECT_EQ(requests.back().if_range, std::nullopt) << c.name;
    const auto lines = s.t.log.diagnostics();
    ASSERT_GE(lines.size(), 3u);
    // The first line reports the number of parts, so the failed attempt is the second.
    EXPECT_NE(lines[1].find(" retryable=true error=" + c.error), std::string::npos) << c.name << ": " << lines[1];
    EXPECT_EQ(lines[1].rfind("attempt=1 status=Some(206) ", 0), 0u) << lines[1];
    // The count of the second attempt starts from zero; bytes the segments had already fetched are
    // not added to it.
    EXPECT_EQ(lines.back().rfind("attempt=2 status=Some(200) downloaded=2097152 ", 0), 0u) << lines.back();
  }
}

// With a hashed package, 2 MiB over two connections in eight pieces of 256 KiB.
constexpr std::uint64_t kPiece = 262144;
// The end is inclusive: piece 7 is bytes=1835008-2097151, the last of the 2 MiB.
std::string piece_range(std::uint64_t k) {
  return "bytes=" + std::to_string(k * kPiece) + "-" + std::to_string((k + 1) * kPiece - 1);
}

// The last piece (the archive's directory) first, then the others in file order from a shared
// cursor: while piece 0's answer is held back, the other connection takes every further piece, one
// after the other; each byte is written once.
TEST(SegmentedTransferTest, PiecesComeLastFirstThenInFileOrderFromASharedCursor) {
  SegmentedCase s(2097152);
  s.min_piece_size = kPiece;
  const auto held = std::make_shared<engine_test::Gate>(10s);
  s.tweak = [held](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    // Piece 0 keeps one connection at the gate, so the other has to fetch pieces 1 to 6 alone and
    // their order is fixed. Piece 6 is the last one left and opens the gate. If the pieces came in
    // another order, the 10 s limit would let the test go on and fail instead of hanging.
    if (r.range == piece_range(0)) held->pass();
    if (r.range == piece_range(1)) held->wait_for_arrivals(1, 10s);  // so piece 1 comes after both
    if (r.range == piece_range(6)) held->open();
    return std::nullopt;
  };
  Result<std::uint64_t> size = s.run();
  ASSERT_TRUE(size.ok()) << size.error().text();
  EXPECT_TRUE(s.cache.data() == s.file.content);
  EXPECT_TRUE(s.t.log.has_diagnostic("ordered_pieces=8 piece_size=262144"));
  std::vector<std::string> got;
  for (const auto& r : s.agent->requests()) got.push_back(r.range.value_or("none"));
  // The probe and eight pieces, each requested once.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], "bytes=0-0");
  std::sort(got.begin() + 1, got.begin() + 3);  // one each, in the order the connections ask
  EXPECT_EQ(got[1], piece_range(0));
  EXPECT_EQ(got[2], piece_range(7));
  // Entries 0 to 2 are the probe and the first two pieces, so piece k is found at k + 2.
  for (std::uint64_t k = 1; k < 7; ++k) EXPECT_EQ(got[k + 2], piece_range(k));
  auto writes = s.cache.shared().segment_writes;
  std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
  std::uint64_t covered = 0;
  for (const auto& w : writes) {
    // With the writes sorted by start, each must begin where the one before ended: a larger start
    // would be a gap, a smaller one a byte written twice.
    EXPECT_EQ(w.from, covered);
    // A write may not pass the end of the piece whose start the cache was opened at.
    EXPECT_LE(w.to, w.opened_at + kPiece) << "a write of " << w.from << "-" << w.to;
    covered = w.to;
  }
  EXPECT_EQ(covered, 2097152u);
}

// The file's end is checked once its piece is written, before any other piece is asked for: the
// tail's answer is held back a while unless another request comes meanwhile. A check that fails
// ends the transfer there, with its failure and without another attempt.
TEST(SegmentedTransferTest, TheOtherPiecesAreAskedForOnceTheLastOneHasPassedItsCheck) {
  const struct {
    const char* name;
    std::optional<DownloadFailure> verdict;
  } cases[] = {
      {"the end passes", std::nullopt},
      {"the end is refused", DownloadFailure::make(FailureCode::PackageUnsigned, Error("游戏包没有签名"), false)},
  };
  const std::string tail = piece_range(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentedCase s(2097152);
    s.min_piece_size = kPiece;
    const auto others = std::make_shared<engine_test::Gate>(200ms);
    std::mutex mutex;
    int checks = 0;
    bool checked = false, asked_before_the_check = false, saw_its_bytes = false;
    s.tweak = [&, others](const RecordedRequest& r) -> std::optional<ScriptedReply> {
      if (r.range == tail) {
        others->pass();
      } else if (r.range != "bytes=0-0") {
        others->open();
        std::lock_guard lock(mutex);
        asked_before_the_check = asked_before_the_check || !checked;
      }
      return std::nullopt;
    };
    s.check_tail = [&](std::uint64_t start, std::uint64_t end) {
      std::lock_guard lock(mutex);
      ++checks;
      checked = true;
      saw_its_bytes = start == 7 * kPiece && end == 8 * kPiece &&
                      s.cache.data().substr(start, end - start) == s.file.content.substr(start, end - start);
      return c.verdict;
    };
    Result<std::uint64_t> size = s.run();
    std::lock_guard lock(mutex);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(saw_its_bytes);
    EXPECT_FALSE(asked_before_the_check);
    const auto lines = s.t.log.diagnostics();
    if (!c.verdict) {
      ASSERT_TRUE(size.ok()) << size.error().text();
      EXPECT_TRUE(s.cache.data() == s.file.content);
      continue;
    }
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error().text().rfind("下载失败（已尝试 1 次）: 游戏包没有签名（attempt=1 ", 0), 0u) << size.error().text();
    const auto requests = s.agent->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, tail);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(" retryable=false error=游戏包没有签名"), std::string::npos) << lines[2];
  }
}

// The answer to a piece's request, cut off after `kept` bytes by `then`: an I/O error of that kind
// (a reset, the client's receive timeout on a stalled connection) or the end of the body (short).
using CutEnd = std::variant<IoErrorKind, engine_test::BodyEnd>;
ScriptedReply cut_piece(const RangeFile& f, const RecordedRequest& r, std::size_t kept, CutEnd then) {
  ScriptedReply reply = f.reply(r);
  const std::string body = std::get<std::string>(reply.body[0]).substr(0, kept);
  if (auto* kind = std::get_if<IoErrorKind>(&then)) {
    reply.body = {body, *kind};
  } else {
    reply.body = {body};
  }
  return reply;
}
using PieceAnswer = std::function<ScriptedReply(const RangeFile&, const RecordedRequest&)>;
PieceAnswer cut_after(std::size_t kept, CutEnd then) {
  return [kept, then](const RangeFile& f, const RecordedRequest& r) { return cut_piece(f, r, kept, then); };
}
PieceAnswer status_answer(std::uint16_t status, HttpHeaders headers = {}) {
  return [status, headers](const RangeFile&, const RecordedRequest&) { return engine_test::status_reply(status, headers); };
}
// Bytes `from`-`to` (inclusive) of the file, as a Range value.
std::string byte_range(std::uint64_t from, std::uint64_t to) {
  return "bytes=" + std::to_string(from) + "-" + std::to_string(to);
}
// A unit named once the tail has passed its check cuts the other pieces again before any of them is
// asked for; the tail's request stays as it was.
TEST(SegmentedTransferTest, TheOtherPiecesBecomeMultiplesOfTheUnitTheTailsCheckNames) {
  SegmentedCase s(2097152);
  s.min_piece_size = kPiece;
  std::atomic<bool> checked{false};
  s.check_tail = [&](std::uint64_t, std::uint64_t) {
    checked = true;
    return std::optional<DownloadFailure>();
  };
  s.piece_unit = [&]() -> std::uint64_t { return checked ? 2 * kPiece : 0; };
  // The piece from the file's start is held until the one that completes the unit the tail starts
  // in is asked for: that one is handed out next after the tail, before the pieces after the start.
  const auto held = std::make_shared<engine_test::Gate>(10s);
  s.tweak = [held](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    if (r.range == piece_range(6)) held->pass();
    if (r.range == byte_range(0, 2 * kPiece - 1)) held->wait_for_arrivals(1, 10s);
    return std::nullopt;
  };
  Result<std::uint64_t> size = s.run();
  ASSERT_TRUE(size.ok()) << size.error().text();
  EXPECT_TRUE(s.cache.data() == s.file.content);
  EXPECT_TRUE(s.t.log.has_diagnostic("aligned_pieces=5 piece_size=524288"));
  std::vector<std::string> order;
  for (const auto& r : s.agent->requests()) order.push_back(r.range.value_or("none"));
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[1], piece_range(7));
  const auto at = [&](const std::string& range) { return std::find(order.begin(), order.end(), range) - order.begin(); };
  EXPECT_LT(at(piece_range(6)), at(byte_range(2 * kPiece, 4 * kPiece - 1)));
  EXPECT_LT(at(piece_range(6)), at(byte_range(4 * kPiece, 6 * kPiece - 1)));
  std::vector<std::string> expected = {"bytes=0-0",
                                             byte_range(0, 2 * kPiece - 1),
                                             byte_range(2 * kPiece, 4 * kPiece - 1),
                                             byte_range(4 * kPiece, 6 * kPiece - 1),
                                             byte_range(6 * kPiece, 7 * kPiece - 1),
                                             piece_range(7)};
  std::sort(expected.begin() + 1, expected.end());  // as ranges() gives them
  EXPECT_EQ(s.ranges(), expected);
}

std::vector<std::string> attempt_lines(engine_test::EventLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.diagnostics())
    if (line.rfind("attempt=", 0) == 0) out.push_back(line);
  return out;
}

// A piece that fails in a way that may pass is asked for again, from the byte where it stopped and
// under the probe's tag, after the attempts' own wait (1.5 s with this jitter) or the server's longer
// one; the other connection takes the pieces after it meanwhile, and the download ends in its first
// attempt.
TEST(SegmentedTransferTest, AFailedPieceIsAskedAgainFromWhereItStopped) {
  const struct {
    const char* name;
    PieceAnswer answer;
    std::uint64_t kept;  // how far into the piece the second request starts
    std::chrono::nanoseconds wait;
  } cases[] = {
      {"reset mid-body", cut_after(70000, IoErrorKind::ConnectionReset), 70000, 1500ms},
      {"short body", cut_after(70000, engine_test::BodyEnd{}), 70000, 1500ms},
      {"stalled until the receive timeout", cut_after(70000, IoErrorKind::TimedOut), 70000, 1500ms},
      {"503", status_answer(503), 0, 1500ms},
      {"503 with Retry-After", status_answer(503, {{"Retry-After", "5"}}), 0, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentedCase s(2097152);
    s.min_piece_size = kPiece;
    // Piece 1 fails once; the other connection has all the pieces after it to take meanwhile.
    std::atomic<int> asked{0};
    const auto last_asked = std::make_shared<engine_test::Gate>(0s);
    last_asked->open();  // a count of passes
    s.tweak = [&, last_asked](const RecordedRequest& r) -> std::optional<ScriptedReply> {
      if (r.range == piece_range(1) && asked++ == 0) return c.answer(s.file, r);
      if (r.range == piece_range(6)) last_asked->pass();
      return std::nullopt;
    };
    std::atomic<bool> first_sleep{true}, went_on{false};
    s.t.clock.on_sleep = [&, last_asked] {
      if (first_sleep.exchange(false)) went_on = last_asked->wait_for_passed(1, 5s);
    };
    Result<std::uint64_t> size = s.run();
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_TRUE(s.cache.data() == s.file.content);
    EXPECT_TRUE(went_on) << "the other connection stopped while the piece waited";

    std::vector<std::string> ranges;
    for (const auto& r : s.agent->requests()) {
      ranges.push_back(r.range.value_or("none"));
      if (r.range != "bytes=0-0") {
        EXPECT_EQ(r.if_range, "\"v1\"") << r.range.value_or("none");
      }
    }
    std::vector<std::string> expected{"bytes=0-0", byte_range(kPiece + c.kept, 2 * kPiece - 1)};
    for (std::uint64_t k = 0; k < 8; ++k) expected.push_back(piece_range(k));
    std::sort(ranges.begin(), ranges.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ranges, expected);

    EXPECT_EQ(s.t.clock.slept(), c.wait);
    for (auto slice : s.t.clock.sleeps()) EXPECT_LE(slice, 100ms);
    const auto attempts = attempt_lines(s.t.log);
    EXPECT_EQ(attempts.size(), 1u);
    EXPECT_TRUE(attempts.at(0).ends_with(" pieces_retried=1 result=success")) << attempts.at(0);
  }
}

// Three times a piece, each from where the last one stopped, under waits that grow as the
// attempts' do (1.5, 4.5, 12 s with this jitter); a fourth failure ends the transfer, and the
// second attempt fetches the file over one connection.
TEST(SegmentedTransferTest, APieceIsAskedAgainThreeTimesAtMost) {
  SegmentedCase s(2097152);
  s.min_piece_size = kPiece;
  s.tweak = [&](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    if (r.range && r.range->ends_with("-" + std::to_string(2 * kPiece - 1)))
      return cut_piece(s.file, r, 20000, IoErrorKind::ConnectionReset);
    return std::nullopt;
  };
  Result<std::uint64_t> size = s.run();
  ASSERT_TRUE(size.ok()) << size.error().text();
  EXPECT_TRUE(s.cache.data() == s.file.content);
  std::vector<std::string> asked;
  for (const auto& r : s.agent->requests())
    if (r.range && r.range->ends_with("-" + std::to_string(2 * kPiece - 1))) asked.push_back(*r.range);
  EXPECT_EQ(asked, (std::vector<std::string>{byte_range(kPiece, 2 * kPiece - 1), byte_range(kPiece + 20000, 2 * kPiece - 1),
                                             byte_range(kPiece + 40000, 2 * kPiece - 1),
                                             byte_range(kPiece + 60000, 2 * kPiece - 1)}));
  EXPECT_EQ(s.agent->requests().back().range, std::nullopt);
  // The piece's three waits, then the attempts' first.
  EXPECT_EQ(s.t.clock.slept(), 1500ms + 4500ms + 12000ms + 1500ms);
  const auto attempts = attempt_lines(s.t.log);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_NE(attempts[0].find(" pieces_retried=3 retryable=true error=读取分段失败，回退到单连接: scripted read error"),
            std::string::npos)
      << attempts[0];
  EXPECT_EQ(attempts[1].rfind("attempt=2 status=Some(200) downloaded=2097152 ", 0), 0u) << attempts[1];
}

// Sixteen pieces asked again in all: here every piece of 64 KiB fails once, and the seventeenth
// failure ends the transfer however many pieces are left.
TEST(SegmentedTransferTest, TheTransferAsksSixteenPiecesAgainAtMost) {
  SegmentedCase s(8 * 1048576);
  s.min_piece_size = 65536;
  std::mutex mutex;
  std::set<std::string> failed;
  s.tweak = [&](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    if (!r.range || r.range == "bytes=0-0") return std::nullopt;
    std::lock_guard lock(mutex);
    if (!failed.insert(r.range->substr(r.range->find('-'))).second) return std::nullopt;  // by its end
    return cut_piece(s.file, r, 1000, IoErrorKind::ConnectionReset);
  };
  Result<std::uint64_t> size = s.run();
  ASSERT_TRUE(size.ok()) << size.error().text();
  EXPECT_TRUE(s.cache.data() == s.file.content);
  EXPECT_TRUE(s.t.log.has_diagnostic("ordered_pieces=128 piece_size=65536"));
  const auto attempts = attempt_lines(s.t.log);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_NE(attempts[0].find(" pieces_retried=16 retryable=true error=读取分段失败，回退到单连接: "), std::string::npos)
      << attempts[0];
  EXPECT_EQ(s.agent->requests().back().range, std::nullopt);
}

// A piece's answer that shows another file or a server that does not serve ranges as asked ends the
// transfer at once, on the first request for the piece or on the one that asked again; the second
// attempt fetches the file over one connection.
TEST(SegmentedTransferTest, AMismatchedPieceEndsTheTransferAtOnce) {
  const PieceAnswer other_tag = [](const RangeFile& f, const RecordedRequest& r) {
    RangeFile other = f;
    other.etag = "\"v2\"";
    RecordedRequest plain = r;
    plain.if_range.reset();
    return other.reply(plain);
  };
  const PieceAnswer whole_file = [](const RangeFile& f, const RecordedRequest&) { return engine_test::full_reply(f.content); };
  const PieceAnswer wrong_range = [](const RangeFile& f, const RecordedRequest& r) {
    RecordedRequest shifted = r;
    shifted.range = piece_range(4);
    return f.reply(shifted);
  };
  const struct {
    const char* name;
    PieceAnswer first, again;  // the piece's answers; `again` empty: asked once
    std::string error;
  } cases[] = {
      {"whole file", whole_file, {}, "分段响应不匹配（HTTP 200），回退到单连接"},
      {"other tag", other_tag, {}, "分段响应不匹配（HTTP 206），回退到单连接"},
      {"wrong Content-Range", wrong_range, {}, "分段响应不匹配（HTTP 206），回退到单连接"},
      {"416", status_answer(416, {{"Content-Range", "bytes */2097152"}}), {}, "分段响应不匹配（HTTP 416），回退到单连接"},
      {"reset, then the whole file", cut_after(70000, IoErrorKind::ConnectionReset), whole_file,
       "分段响应不匹配（HTTP 200），回退到单连接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentedCase s(2097152);
    s.min_piece_size = kPiece;
    std::atomic<int> asked{0};
    s.tweak = [&](const RecordedRequest& r) -> std::optional<ScriptedReply> {
      if (!r.range || !r.range->ends_with("-" + std::to_string(6 * kPiece - 1))) return std::nullopt;
      if (asked++ == 0) return c.first(s.file, r);
      if (c.again) return c.again(s.file, r);
      return std::nullopt;
    };
    Result<std::uint64_t> size = s.run();
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_TRUE(s.cache.data() == s.file.content);
    EXPECT_EQ(asked.load(), c.again ? 2 : 1);
    EXPECT_EQ(s.agent->requests().back().range, std::nullopt);
    const auto attempts = attempt_lines(s.t.log);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].rfind("attempt=1 status=Some(206) ", 0), 0u) << attempts[0];
    EXPECT_NE(attempts[0].find(format(" pieces_retried={} retryable=true error={}", c.again ? 1 : 0, c.error)),
              std::string::npos)
        << attempts[0];
    EXPECT_EQ(attempts[1].rfind("attempt=2 status=Some(200) downloaded=2097152 ", 0), 0u) << attempts[1];
  }
}

// A piece refused for good (a 404, a delay past the minute the attempts wait at most) is not asked
// again, and ends the download as any such answer does.
TEST(SegmentedTransferTest, APieceRefusedForGoodIsNotAskedAgain) {
  const struct {
    const char* name;
    PieceAnswer answer;
    std::string error;
  } cases[] = {
      {"404", status_answer(404), "下载失败（已尝试 1 次）: 请求下载地址失败：HTTP 404（attempt=1 "},
      {"503 with Retry-After past a minute", status_answer(503, {{"Retry-After", "61"}}),
       "下载失败（已尝试 1 次）: 服务端要求 61 秒后重试: 请求下载地址失败：HTTP 503（attempt=1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentedCase s(2097152);
    s.min_piece_size = kPiece;
    std::atomic<int> asked{0};
    s.tweak = [&](const RecordedRequest& r) -> std::optional<ScriptedReply> {
      if (r.range != piece_range(1)) return std::nullopt;
      ++asked;
      return c.answer(s.file, r);
    };
    Result<std::uint64_t> size = s.run();
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error().text().rfind(c.error, 0), 0u) << size.error().text();
    EXPECT_EQ(asked.load(), 1);
    EXPECT_TRUE(s.t.clock.sleeps().empty());
  }
}

// The check of written bytes names a range that did not pass: the piece's connection fetches it
// once more, under one of the transfer's retries, and hands it to the check again. Matched then, the
// download ends in its first attempt; wrong again, the check's refusal ends it without another
// attempt. A range of the tail is fetched again before any other piece is asked for.
TEST(SegmentedTransferTest, ARangeTheCheckFindsWrongIsFetchedOnceMore) {
  const struct {
    const char* name;
    std::uint64_t piece;  // its bytes are found wrong
    bool wrong_again;
  } cases[] = {
      {"a body piece that matches when fetched again", 3, false},
      {"a body piece wrong again", 3, true},
      {"the tail wrong again", 7, true},
      {"the tail that matches when fetched again", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentedCase s(2097152);
    s.min_piece_size = kPiece;
    s.check_tail = [](std::uint64_t, std::uint64_t) { return std::optional<DownloadFailure>(); };
    const std::uint64_t start = c.piece * kPiece, end = start + kPiece;
    const DownloadFailure refusal =
        DownloadFailure::make(FailureCode::SignatureMismatch, Error("游戏包签名校验失败", Error("第 N 块与签名不符")), false);
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> checked;  // each call's range, in order
    s.check_written = [&](std::uint64_t from, std::uint64_t to) {
      std::lock_guard lock(mutex);
      WrittenCheck out;
      const bool again = std::count(checked.begin(), checked.end(), std::pair{from, to}) > 0;
      checked.emplace_back(from, to);
      if (from == start && to == end) {
        if (!again) out.fetch_again.push_back({start, end, refusal});
        if (again && c.wrong_again) out.failure = refusal;
      }
      EXPECT_TRUE(s.cache.data().substr(from, to - from) == s.file.content.substr(from, to - from)) << "not yet written";
      return out;
    };
    Result<std::uint64_t> size = s.run();
    std::vector<std::string> asked;
    for (const auto& r : s.agent->requests()) asked.push_back(r.range.value_or("none"));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), byte_range(start, end - 1)), 2) << format("{}", asked.size());
    const auto attempts = attempt_lines(s.t.log);
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_NE(attempts[0].find(" pieces_retried=1 pieces_refetched=1 "), std::string::npos) << attempts[0];
    if (c.piece == 7) {
      // The probe, the tail twice, and only then the body (if the tail passed).
      ASSERT_GE(asked.size(), 3u);
      EXPECT_EQ(asked[1], piece_range(7));
      EXPECT_EQ(asked[2], piece_range(7));
      EXPECT_EQ(asked.size(), c.wrong_again ? 3u : 10u);
    }
    if (c.wrong_again) {
      ASSERT_FALSE(size.ok());
      EXPECT_EQ(size.error().text().rfind("下载失败（已尝试 1 次）: 游戏包签名校验失败: 第 N 块与签名不符（attempt=1 ", 0), 0u)
          << size.error().text();
      EXPECT_NE(attempts[0].find(" retryable=false error=游戏包签名校验失败: 第 N 块与签名不符"), std::string::npos) << attempts[0];
      continue;
    }
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_EQ(*size, 2097152u) << "the bytes fetched once more counted twice";
    EXPECT_TRUE(s.cache.data() == s.file.content);
    EXPECT_TRUE(attempts[0].ends_with(" result=success")) << attempts[0];
    // Every piece checked once, the wrong one twice.
    std::sort(checked.begin(), checked.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    for (std::uint64_t k = 0; k < 8; ++k) expected.emplace_back(k * kPiece, (k + 1) * kPiece);
    expected.emplace_back(start, end);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(checked, expected);
  }
}

// The cancel flag ends a piece's wait at the next 100 ms slice, and with it the download.
TEST(SegmentedTransferTest, CancelEndsAPiecesWait) {
  SegmentedCase s(2097152);
  s.min_piece_size = kPiece;
  s.tweak = [&](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    if (r.range == piece_range(1)) return engine_test::status_reply(503, {{"Retry-After", "30"}});
    return std::nullopt;
  };
  s.t.clock.on_sleep = [&] { s.t.cancel->store(true); };
  Result<std::uint64_t> size = s.run();
  ASSERT_FALSE(size.ok());
  EXPECT_NE(size.error().text().find("下载已取消"), std::string::npos) << size.error().text();
  EXPECT_EQ(s.t.clock.sleeps(), std::vector<std::chrono::nanoseconds>{100ms});
  EXPECT_FALSE(s.t.log.has_diagnostic("retry_delay_ms=30000"));  // the attempts' wait never began
  const auto attempts = attempt_lines(s.t.log);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_NE(attempts[0].find(" pieces_retried=1 retryable=false error=下载已取消"), std::string::npos) << attempts[0];
  EXPECT_FALSE(s.cache.shared().published);
}

// The excess of a segment that sends more than its range would land on its neighbour's bytes.
TEST(SegmentedTransferTest, TheExcessOfAMiddleSegmentIsNotWritten) {
  SegmentedCase s(5000000);
  s.tweak = [&](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    // The second of four segments. Its ten extra bytes would land at 2500000, where the third
    // begins.
    if (r.range != "bytes=1250000-2499999") return std::nullopt;
    ScriptedReply reply = s.file.reply(r);
    reply.body = {std::get<std::string>(reply.body[0]) + std::string(10, 'x')};
    return reply;
  };
  ASSERT_TRUE(s.run().ok());
  const auto lines = s.t.log.diagnostics();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[1].find(" error=分段正文长度不符，回退到单连接"), std::string::npos) << lines[1];
  std::size_t middle_writes = 0;
  // The recorded writes are checked because the final content cannot show the overrun: the
  // fallback writes the whole file again.
  for (const auto& w : s.cache.shared().segment_writes) {
    if (w.opened_at != 1250000) continue;
    ++middle_writes;
    EXPECT_LE(w.to, 2500000u) << "a write of " << w.from << "-" << w.to;
  }
  // Guards against a pass in which the filter above matched no write at all.
  EXPECT_GT(middle_writes, 0u);
  EXPECT_TRUE(s.cache.data() == s.file.content);
}

// Once, before the first segment writes; the file keeps its length until the segments write. A
// file system without sparse files (FAT32, exFAT) refuses, which is only noted.
TEST(SegmentedTransferTest, TheCacheIsMadeSparseBeforeTheSegmentsWrite) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    SegmentedCase s(2097152);
    s.cache.shared().fail_sparse = refused;
    Result<std::uint64_t> size = s.run();
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_TRUE(s.cache.data() == s.file.content);
    // Exactly one entry, so making the file sparse once per segment would fail here.
    EXPECT_EQ(s.cache.shared().sparse_calls, std::vector<std::size_t>{0});
    // The probe and two segments in both rounds: a refusal does not cost an attempt.
    EXPECT_EQ(s.agent->requests().size(), 3u);
    // One comparison covers both rounds: the line must be there after a refusal and absent
    // otherwise.
    EXPECT_EQ(s.t.log.has_diagnostic("sparse_cache=unavailable error=Incorrect function. (os error 1)"), refused);
  }
}

TEST(SegmentedTransferTest, ASegmentWithoutATagIsAccepted) {
  SegmentedCase s(2097152);
  s.tweak = [&](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    // The probe keeps its tag. Only the segments lose theirs, which is no contradiction as long as
    // their range and total agree with the probe; a different tag is refused in the mismatch test
    // above.
    if (r.range == "bytes=0-0") return std::nullopt;
    ScriptedReply reply = s.file.reply(r);
    HttpHeaders without;
    for (const auto& [n, v] : reply.headers.items())
      if (n != "ETag") without.add(n, v);
    reply.headers = without;
    return reply;
  };
  ASSERT_TRUE(s.run().ok());
  // No fourth request, so there was no fallback.
  EXPECT_EQ(s.agent->requests().size(), 3u);
  EXPECT_TRUE(s.cache.data() == s.file.content);
}

// A failed segment stops a sibling that waits on a stalled server at once, so the fallback to one
// connection begins without waiting for the sibling's read (up to 60 s on a real connection).
TEST(SegmentedTransferTest, AFailedSegmentStopsASiblingThatWaits) {
  const struct {
    const char* name;
    bool in_head;  // the sibling waits for its response head; otherwise in a body read
  } cases[] = {{"sibling blocked in a read", false}, {"sibling waiting for its response head", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentedCase s(2097152);
    // The stalled server goes on by itself after 3 s: without the stop, the transfer waits that long.
    const auto stall = std::make_shared<engine_test::Gate>(3s);
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> failed_at, fallback_at;
    bool stalled_first = false;
    // The gate is captured by value, so a handler that the transfer has given up on still holds
    // it.
    s.tweak = [&, stall](const RecordedRequest& r) -> std::optional<ScriptedReply> {
      if (r.range == "bytes=1048576-2097151") {
        ScriptedReply reply = s.file.reply(r);
        if (c.in_head) {
          stall->pass();
        } else {
          const std::string body = std::get<std::string>(reply.body[0]);
          // The head and the first 64 KiB arrive, then the read blocks, so the sibling is stopped
          // in the middle of a body and not before it.
          reply.body = {body.substr(0, 65536), engine_test::BodyHold{stall}, body.substr(65536)};
        }
        return reply;
      }
      if (r.range == "bytes=0-1048575") {
        // Fails only once the sibling is at the gate. Otherwise the stop could arrive before the
        // sibling had begun to wait, and nothing would be shown.
        const bool stalled = stall->wait_for_arrivals(1, 10s);  // the sibling is stalled first
        ScriptedReply reply = s.file.reply(r);
        reply.body = {std::get<std::string>(reply.body[0]).substr(0, 1000), IoErrorKind::ConnectionReset};
        std::lock_guard lock(mutex);
        stalled_first = stalled;
        failed_at = std::chrono::steady_clock::now();
        return reply;
      }
      // Only the fallback has no range; the probe asks for bytes=0-0.
      if (!r.range) {
        std::lock_guard lock(mutex);
        fallback_at = std::chrono::steady_clock::now();
      }
      return std::nullopt;
    };
    Result<std::uint64_t> size = s.run();
    stall->open();
    ASSERT_TRUE(size.ok()) << size.error().text();
    EXPECT_TRUE(s.cache.data() == s.file.content);
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(stalled_first);
      ASSERT_TRUE(failed_at && fallback_at);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*fallback_at - *failed_at);
      std::cout << c.name << ": the fallback began " << took.count() << " ms after the failing segment's answer\n";
      // The stall lasts 3 s, so a fallback within 1 s cannot have waited for it to run out.
      EXPECT_LT(took, 1s);
    }
    // The failure is the failing segment's, not the stopped sibling's.
    const auto lines = s.t.log.diagnostics();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[1].find(" retryable=true error=读取分段失败，回退到单连接: scripted read error"), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines.back().rfind("attempt=2 status=Some(200) downloaded=2097152 ", 0), 0u) << lines.back();
    if (c.in_head) {
      // The handler refers to locals of this loop round, so it has to be past the gate before they
      // go.
      EXPECT_TRUE(stall->wait_for_passed(1, 10s));  // the abandoned hop has left the handler
    }
  }
}

// The cancel flag reaches segments that wait on a stalled server, in a read or for their answer.
TEST(SegmentedTransferTest, CancelStopsSegmentsThatWait) {
  SegmentedCase s(2097152);
  const auto stall = std::make_shared<engine_test::Gate>(3s);
  s.tweak = [&, stall](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    if (r.range == "bytes=0-0") return std::nullopt;
    ScriptedReply reply = s.file.reply(r);
    // The first segment is held before its head, the second before the first byte of its body, so
    // one cancel has to reach both kinds of wait.
    if (r.range == "bytes=0-1048575") {
      stall->pass();
    } else {
      reply.body = {engine_test::BodyHold{stall}, std::get<std::string>(reply.body[0])};
    }
    return reply;
  };
  std::optional<std::chrono::steady_clock::time_point> cancelled_at;
  bool both_stalled = false;
  // Needs its own thread, since run() blocks until the transfer ends. It waits for both arrivals
  // so that the flag is not set while a segment is still on its way.
  std::thread canceller([&] {
    both_stalled = stall->wait_for_arrivals(2, 10s);
    cancelled_at = std::chrono::steady_clock::now();
    s.t.cancel->store(true);
  });
  Result<std::uint64_t> size = s.run();
  // Taken before the join, so the time measured is that of run() alone.
  const auto returned = std::chrono::steady_clock::now();
  // The join also makes it safe to read both_stalled and cancelled_at, which the thread writes
  // without a lock.
  canceller.join();
  stall->open();
  EXPECT_TRUE(both_stalled);
  ASSERT_FALSE(size.ok());
  ASSERT_TRUE(cancelled_at);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(returned - *cancelled_at);
  std::cout << "returned " << took.count() << " ms after the flag was set\n";
  EXPECT_LT(took, 1s);
  EXPECT_NE(size.error().text().find("下载已取消"), std::string::npos) << size.error().text();
  EXPECT_EQ(s.agent->requests().size(), 3u);  // no further attempt
  // A cancelled transfer must not go into the wait before a retry.
  EXPECT_TRUE(s.t.clock.sleeps().empty());
  EXPECT_FALSE(s.cache.shared().published);
  EXPECT_TRUE(stall->wait_for_passed(2, 10s));
}

// The server's delay on a segment's answer is the wait before the fallback. (Which of two delays
// wins is the choice above: a sibling's answer that comes after the first failure is not waited for.)
TEST(SegmentedTransferTest, ASegmentsServerDelayIsTheWaitBeforeTheFallback) {
  SegmentedCase s(5000000);
  s.tweak = [](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    if (r.range == "bytes=2500000-3749999") return engine_test::status_reply(503, {{"Retry-After", "5"}});
    return std::nullopt;
  };
  ASSERT_TRUE(s.run().ok());
  // The 5 seconds of Retry-After, in milliseconds.
  EXPECT_TRUE(s.t.log.has_diagnostic("retry_delay_ms=5000"));
  EXPECT_TRUE(s.cache.data() == s.file.content);
}

TEST(SegmentedTransferTest, AFailureToOpenTheCacheIsNotRetried) {
  SegmentedCase s(2097152);
  // The start of the second segment, so the first can still open the cache.
  s.cache.shared().fail_reopen_at = 1048576;
  Result<std::uint64_t> size = s.run();
  ASSERT_FALSE(size.ok());
  // One attempt in the message: a local file error would meet a second attempt too, so there is no
  // fallback as there is after a network error.
  EXPECT_EQ(size.error().text().rfind("下载失败（已尝试 1 次）: 打开分段缓存失败: Access is denied. (os error 5)（attempt=1 "
                                      "status=Some(206) ",
                                      0),
            0u)
      << size.error().text();
  // The probe and the failing segment's request; its sibling's unless the stop came first.
  EXPECT_GE(s.agent->requests().size(), 2u);
  EXPECT_LE(s.agent->requests().size(), 3u);
  EXPECT_FALSE(s.cache.shared().published);
}

// A write error of one segment ends the download even though another failed first with a read
// error, which alone would fall back to one connection.
TEST(SegmentedTransferTest, AWriteErrorOutranksAnotherSegmentsReadError) {
  SegmentedCase s(2097152);
  const auto writing = std::make_shared<engine_test::Gate>(10s);  // segment 1 is in its failing write
  const auto first_ended = std::make_shared<engine_test::Gate>(0s);
  first_ended->open();  // a count of passes: segment 0's thread passes it as it ends
  int threads = 0;
  // The first thread started runs segment 0. It is wrapped so that the pass is counted after its
  // body has returned, when its failure is already settled.
  s.start_thread = [&, first_ended](std::function<void()> body) {
    if (threads++ != 0) return std::thread(std::move(body));
    return std::thread([body = std::move(body), first_ended] {
      body();
      first_ended->pass();
    });
  };
  s.cache.shared().fail_write_at = 1048576;
  // Fixes the order of the failures. Entering the failing write releases segment 0's body, which
  // then breaks off with a reset; the write returns its error only after segment 0's thread has
  // ended. The read error is therefore first in time, and the write error has to win by its kind.
  s.cache.shared().on_failed_write = [writing, first_ended] {
    writing->open();
    first_ended->wait_for_passed(1, 10s);
  };
  s.tweak = [&, writing](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    if (r.range != "bytes=0-1048575") return std::nullopt;
    ScriptedReply reply = s.file.reply(r);
    // 1000 bytes arrive, then the read waits until segment 1 is inside its write, then the
    // connection is reset.
    reply.body = {std::get<std::string>(reply.body[0]).substr(0, 1000), engine_test::BodyHold{writing},
                  IoErrorKind::ConnectionReset};
    return reply;
  };
  Result<std::uint64_t> size = s.run();
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().text().rfind(
                "下载失败（已尝试 1 次）: 写入分段缓存失败: There is not enough space on the disk. (os error 112)（", 0),
            0u)
      << size.error().text();
  // The probe and both segments; a fallback would be a fourth request.
  EXPECT_EQ(s.agent->requests().size(), 3u);
}

TEST(SegmentedTransferTest, AWriteErrorIsNotRetried) {
  SegmentedCase s(2097152);
  // Inside the second segment, which runs from 1048576 to 2097152, and not at its start.
  s.cache.shared().fail_write_at = 1500000;
  Result<std::uint64_t> size = s.run();
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().text().rfind(
                "下载失败（已尝试 1 次）: 写入分段缓存失败: There is not enough space on the disk. (os error 112)（", 0),
            0u)
      << size.error().text();
}

// An exception that leaves the function of a std::thread ends the whole process, so it has to be
// caught on the segment's thread and handed back as an ordinary failure.
TEST(SegmentedTransferTest, AnExceptionInASegmentThreadBecomesAFailure) {
  SegmentedCase s(2097152);
  s.cache.shared().throw_on_reopen = true;
  Result<std::uint64_t> size = s.run();
  ASSERT_FALSE(size.ok());
  EXPECT_NE(size.error().text().find("分段下载线程异常退出: std::bad_alloc"), std::string::npos) << size.error().text();
}

// Two threads are already running when the third fails to start. They have to be joined before the
// error is returned, because destroying a joinable std::thread terminates the process.
TEST(SegmentedTransferTest, AThreadThatCannotStartFailsTheTransferAfterTheOthersEnd) {
  SegmentedCase s(5000000);
  int started = 0;
  DownloadSetup setup;
  // Set up by hand instead of through run(); the handler still owns a copy of the file.
  s.agent = std::make_shared<engine_test::ScriptedAgent>(
      [file = s.file](const RecordedRequest& r, std::size_t) { return file.reply(r); });
  setup = s.t.make(s.agent);
  setup.start_thread = [&](std::function<void()> body) {
    // The same kind of exception that the std::thread constructor throws when the system has no
    // thread to give.
    if (++started == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  Result<std::uint64_t> size = download_to_cache(setup, s.cache);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().text().rfind("下载失败（已尝试 1 次）: 创建分段下载线程失败: ", 0), 0u) << size.error().text();
  // 5000000 bytes use four segments, so a count of 3 shows that the fourth start was not tried
  // after the failure, and that no second attempt started threads.
  EXPECT_EQ(started, 3);
}

}  // namespace
}  // namespace kavrel
