/*
 * Runs `download_to_cache` against scripted HTTP replies and an in-memory cache, without a
 * network. The helpers build replies whose headers and body can disagree on purpose: a cut body, a
 * wrong range, a missing length. A run first asks for one byte; that answer decides whether the
 * same response is read on or a new request follows, and a later break is either resumed with
 * Range and If-Range or started over. The tests then compare the requests sent, the diagnostic
 * lines, the progress reports and the cache. Time comes from an injected clock, so elapsed times
 * and speeds are exact.
 */
#include "downloader/package_download.h"

#include <gtest/gtest.h>

#include "download_test_support.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using engine_test::BodyEnd;
using engine_test::RecordedRequest;
using engine_test::ScriptedReply;

// A package as far as the download cares: without a length, a body is whole where it ends so.
const std::string kContent = engine_test::pattern_bytes(5000 - engine_test::kPackageEndSize) + engine_test::package_end(5000);
// The quotes belong to the value and come back unchanged in If-Range. Without a W/ prefix the tag
// is strong.
const std::string kTag = "\"v1\"";
// A date is enough to resume a broken body, but not to split a big file: a probe naming 8000000
// bytes with only this validator is still followed by one request without a range.
const std::string kDate = "Wed, 21 Oct 2015 07:28:00 GMT";

// The probe answered with 206 over a small total: the download goes on over one connection.
ScriptedReply probe_reply(std::uint64_t total = kContent.size(), HttpHeaders validators = {{"ETag", kTag}}) {
  // The reply holds one byte whatever `total` says, so a test can claim millions of bytes without
  // building them.
  ScriptedReply r = engine_test::status_reply(206, std::move(validators));
  // The total may differ from the content sent later: 2097151 or 8000000 here only steers the
  // choice between one connection and several, and the 5000 bytes that follow still succeed under
  // their own Content-Length.
  r.headers.add("Content-Range", "bytes 0-0/" + std::to_string(total));
  r.headers.add("Content-Length", "1");
  r.body = {kContent.substr(0, 1)};
  return r;
}

// The base for replies with a declared length. Several cases change its body or headers
// afterwards, which leaves the other half as it was and so creates the mismatch they need.
ScriptedReply full(HttpHeaders validators = {{"ETag", kTag}}) { return engine_test::full_reply(kContent, std::move(validators)); }

// The whole file announced, `cut` bytes delivered, then `then` (an error, or the end).
ScriptedReply broken(std::size_t cut, engine_test::BodyStep then = BodyEnd{}, HttpHeaders validators = {{"ETag", kTag}}) {
  // Content-Length stays at 5000 while the body stops at `cut`, so even a clean end is
  // recognizable as too short. `broken(1000)` leaves 4000 bytes owing.
  ScriptedReply r = full(std::move(validators));
  r.body = {kContent.substr(0, cut), then};
  return r;
}

// The whole file without a length (chunked), `cut` bytes of it delivered, then the end.
ScriptedReply chunked(std::size_t cut, HttpHeaders validators = {{"ETag", kTag}}) {
  // With no Content-Length, the end of the body alone cannot show that bytes are missing; the
  // download has to look at the tail or at the size the probe named.
  ScriptedReply r = engine_test::status_reply(200, std::move(validators));
  r.headers.add("Transfer-Encoding", "chunked");
  r.body = {kContent.substr(0, cut)};
  return r;
}

// The error for a body that had no length and did not end as a package. Tests put it inside longer
// lines, so it carries no attempt details.
const std::string kCut = "下载响应没有声明长度，在游戏包结束前中断";

// The answer to a resume at `from`: `partial(1000)` declares bytes 1000-4999/5000, a length of
// 4000, and sends those 4000 bytes. Only the headers follow `total`; with 6000 they promise 5000
// bytes while the body keeps its 4000.
ScriptedReply partial(std::uint64_t from, HttpHeaders validators = {{"ETag", kTag}}, std::uint64_t total = kContent.size()) {
  ScriptedReply r = engine_test::status_reply(206, std::move(validators));
  r.headers.add("Content-Range",
                "bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" + std::to_string(total));
  r.headers.add("Content-Length", std::to_string(total - from));
  r.body = {kContent.substr(from)};
  return r;
}

// A 206 for bytes `from` to `last` of a file of `total` bytes, with a Content-Length that fits.
ScriptedReply part_of(std::uint64_t from, std::uint64_t last, std::uint64_t total = kContent.size()) {
  // `last` is inclusive, hence the + 1 in the length: 1000 to 2999 is 2000 bytes. The range stops
  // before the total, so a correct answer still leaves the file unfinished.
  ScriptedReply r = engine_test::status_reply(206, {{"ETag", kTag}});
  r.headers.add("Content-Range",
                "bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" + std::to_string(total));
  r.headers.add("Content-Length", std::to_string(last - from + 1));
  r.body = {kContent.substr(from, last - from + 1)};
  return r;
}

// What one request carried to choose its bytes. An empty optional means that the header was
// absent, which is different from an empty value.
struct Sent {
  std::optional<std::string> range, if_range;
  bool operator==(const Sent&) const = default;
};
// gtest finds this operator through the namespace and uses it to print requests when a comparison
// fails; an absent header shows as "-".
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{" << s.range.value_or("-") << ", " << s.if_range.value_or("-") << "}";
}
// The first request of each run in the `Paths` table. It belongs to attempt 1, together with the
// plain request that may follow it, so four failed attempts after a 206 probe make five requests.
const Sent kProbe{"bytes=0-0", std::nullopt};
// A start from byte zero. Seen after a break, it means the bytes already received were given up.
const Sent kPlain{std::nullopt, std::nullopt};

// One scripted run and its expected outcome. Replies are used up one per request, in order, and
// `sent` is compared whole, so an extra or a missing request fails the case too.
struct Case {
  const char* name;
  std::vector<ScriptedReply> replies;
  std::vector<Sent> sent;
  std::vector<std::string> diagnostics;  // lines that must appear, in this order (attempt lines left out)
  std::string error;                     // empty: success with kContent
};

// One run with everything it touches, kept alive for inspection afterwards. `go()` must come
// before the result, the requests or the log are looked at.
struct Download {
  engine_test::TestEnv t;
  engine_test::MemoryCacheFile cache;
  std::shared_ptr<engine_test::ScriptedAgent> agent;
  // Starts as an error, so a run that was never started cannot pass for a success.
  Result<std::uint64_t> result = Error("not run");

  explicit Download(std::vector<ScriptedReply> replies) : agent(std::make_shared<engine_test::ScriptedAgent>(std::move(replies))) {}
  // The agent is read here and not at construction, so a test may put another one in its place
  // before the run.
  void go() { result = download_to_cache(t.make(agent), cache); }
  // Reduces the recorded requests to their two range headers, in sending order, so that they
  // compare directly with the table.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const auto& r : agent->requests()) out.push_back({r.range, r.if_range});
    return out;
  }
  // Drops the lines that start with the attempt or retry delay prefix, which would otherwise have
  // to be listed in each case. `rfind(prefix, 0) == 0` is a starts-with test: it looks at position
  // 0 alone.
  std::vector<std::string> other_lines() {
    std::vector<std::string> out;
    for (const auto& line : t.log.diagnostics())
      if (line.rfind("attempt=", 0) != 0 && line.rfind("retry_delay_ms=", 0) != 0) out.push_back(line);
    return out;
  }
};

// Covers the choice after the probe, resuming, restarting, bodies without a length, and errors
// that end the download at once. A resume is accepted only if its start, length, total and any
// validator it repeats fit what was asked.
TEST(PackageDownloadTest, Paths) {
  const Case cases[] = {
      {"probe answered with 200 delivers through that response", {full()}, {kProbe}, {}, ""},
      {"small total: one request without a range", {probe_reply(), full()}, {kProbe, kPlain}, {}, ""},
      {"Last-Modified only: one request without a range",
       {probe_reply(8000000, {{"Last-Modified", kDate}}), full({{"Last-Modified", kDate}})},
       {kProbe, kPlain},
       {},
       ""},
      {"weak tag over a big total: one request without a range",
       {probe_reply(8000000, {{"ETag", "W/\"v1\""}}), full()}, {kProbe, kPlain}, {}, ""},
      {"probe refused with 416", {engine_test::status_reply(416), full()}, {kProbe, kPlain}, {}, ""},
      {"a probe that is not a 206 is not split, even with a range over a big total and a strong tag",
       {engine_test::status_reply(416, {{"ETag", kTag}, {"Content-Range", "bytes 0-0/8000000"}}), full()},
       {kProbe, kPlain},
       {},
       ""},
      {"one byte below 2 MiB with a strong tag: one request without a range",
       {probe_reply(2097151), full()}, {kProbe, kPlain}, {}, ""},
      {"break after 1000 bytes resumes with Range and If-Range",
       {probe_reply(), broken(1000, IoErrorKind::ConnectionReset), partial(1000)},
       {kProbe, kPlain, {"bytes=1000-", kTag}},
       {"resume_offset=1000"},
       ""},
      {"clean early close resumes",
       {probe_reply(), broken(1000), partial(1000)},
       {kProbe, kPlain, {"bytes=1000-", kTag}},
       {"resume_offset=1000"},
       ""},
      {"resume by Last-Modified",
       {probe_reply(), broken(1000, BodyEnd{}, {{"Last-Modified", kDate}}), partial(1000, {{"Last-Modified", kDate}})},
       {kProbe, kPlain, {"bytes=1000-", kDate}},
       {"resume_offset=1000"},
       ""},
      {"resume answered without the validator header is accepted",
       {probe_reply(), broken(1000), partial(1000, {})},
       {kProbe, kPlain, {"bytes=1000-", kTag}},
       {"resume_offset=1000"},
       ""},
      {"changed tag restarts",
       {probe_reply(), broken(1000), partial(1000, {{"ETag", "\"v2\""}}), full()},
       {kProbe, kPlain, {"bytes=1000-", kTag}, kPlain},
       {},
       ""},
      {"200 to a resume rewrites from zero",
       {probe_reply(), broken(1000), full()},
       {kProbe, kPlain, {"bytes=1000-", kTag}},
       {"resume=restart reason=full_response"},
       ""},
      {"416 to a resume restarts",
       {probe_reply(), broken(1000), engine_test::status_reply(416), full()},
       {kProbe, kPlain, {"bytes=1000-", kTag}, kPlain},
       {},
       ""},
      {"resume at the wrong offset restarts",
       {probe_reply(), broken(1000), partial(999), full()},
       {kProbe, kPlain, {"bytes=1000-", kTag}, kPlain},
       {},
       ""},
      {"resume starting after the offset restarts",
       {probe_reply(), broken(1000), partial(1001), full()},
       {kProbe, kPlain, {"bytes=1000-", kTag}, kPlain},
       {},
       ""},
      {"resume whose Content-Length is not its range's restarts",
       {probe_reply(), broken(1000),
        [] {
          // The range 1000-4999 covers 4000 bytes but the length says 3999. Each header is valid
          // alone; it is their disagreement that makes the resume unusable.
          ScriptedReply r = partial(1000);
          r.headers = {{"ETag", kTag}, {"Content-Range", "bytes 1000-4999/5000"}, {"Content-Length", "3999"}};
          return r;
        }(),
        full()},
       {kProbe, kPlain, {"bytes=1000-", kTag}, kPlain},
       {},
       ""},
      {"resume ending before the total: the next attempt asks for the rest",
       {probe_reply(), broken(1000), part_of(1000, 2999), part_of(3000, 4999)},
       {kProbe, kPlain, {"bytes=1000-", kTag}, {"bytes=3000-", kTag}},
       {"resume_offset=1000", "resume_offset=3000"},
       ""},
      {"resume with another total restarts",
       {probe_reply(), broken(1000), partial(1000, {{"ETag", kTag}}, 6000), full()},
       {kProbe, kPlain, {"bytes=1000-", kTag}, kPlain},
       {},
       ""},
      {"no validator: a break is never resumed",
       {probe_reply(5000, {}), broken(1000, BodyEnd{}, {}), full({})},
       {kProbe, kPlain, kPlain},
       {},
       ""},
      {"chunked without length is complete at its end",
       {[] {
         // Chunked is the last coding, written with a capital and a trailing space, so the match
         // must ignore both. The two pieces join to a body with a package's end, which makes it
         // complete without a length.
         ScriptedReply r = engine_test::status_reply(200, {{"Transfer-Encoding", "gzip, Chunked "}});
         r.body = {kContent.substr(0, 3000), kContent.substr(3000)};
         return r;
       }()},
       {kProbe},
       {},
       ""},
      {"chunked and cut short in the entries: resumed",
       {chunked(3000), partial(3000)},
       {kProbe, {"bytes=3000-", kTag}},
       {"resume_offset=3000"},
       ""},
      {"chunked and cut short in the end records, under Last-Modified: resumed",
       {chunked(4990, {{"Last-Modified", kDate}}), partial(4990, {{"Last-Modified", kDate}})},
       {kProbe, {"bytes=4990-", kDate}},
       {"resume_offset=4990"},
       ""},
      {"ended by the close and cut short, without a validator: started over",
       {[] {
          // Neither a length nor a transfer coding: the close of the connection ends the body.
          // With no ETag or date to put into If-Range, the 3000 bytes cannot be continued.
          ScriptedReply r = engine_test::status_reply(200);
          r.body = {kContent.substr(0, 3000)};
          return r;
        }(),
        full({})},
       {kProbe, kPlain},
       {},
       ""},
      {"cut in every answer",
       {chunked(3000, {}), chunked(3000, {}), chunked(3000, {}), chunked(3000, {})},
       {kProbe, kPlain, kPlain, kPlain},
       {},
       "下载失败（已尝试 4 次）: " + kCut + "（attempt=4 status=Some(200) downloaded=3000 expected=None elapsed_ms=0 "
       "origins=[\"http://127.0.0.1:8080\"]）"},
      {"malformed chunking is retried",
       {[] {
          // In a chunked body, invalid input means broken framing, which another attempt may not
          // meet. The reply has no validator, so that attempt starts from zero.
          ScriptedReply r = engine_test::status_reply(200, {{"Transfer-Encoding", "chunked"}});
          r.body = {kContent.substr(0, 100), IoErrorKind::InvalidInput};
          return r;
        }(),
        full()},
       {kProbe, kPlain},
       {},
       ""},
      {"a coding after chunked: the body is not chunked, and malformed input is not retried",
       {[] {
          // Only a final chunked coding counts. With gzip after it, the same read error is treated
          // as permanent and the run ends after one request.
          ScriptedReply r = engine_test::status_reply(200, {{"Transfer-Encoding", "chunked, gzip"}});
          r.body = {kContent.substr(0, 100), IoErrorKind::InvalidInput};
          return r;
        }()},
       {kProbe},
       {},
       "下载失败（已尝试 1 次）: 读取下载内容失败: scripted read error（attempt=1 status=Some(200) downloaded=100 "
       "expected=None elapsed_ms=0 origins=[\"http://127.0.0.1:8080\"]）"},
      {"too long a body fails at the excess chunk and empties the cache",
       {[] {
          // The first piece already fills the declared 5000 bytes, so the extra "x" is the excess.
          // The tag would allow a resume, yet the next request has no range, because the received
          // bytes are no longer believed.
          ScriptedReply r = full();
          r.body = {kContent, std::string("x")};
          return r;
        }(),
        full()},
       {kProbe, kPlain},
       {},
       ""},
      {"too short a body: the next attempt continues",
       {probe_reply(), broken(4999), partial(4999)},
       {kProbe, kPlain, {"bytes=4999-", kTag}},
       {"resume_offset=4999"},
       ""},
      {"invalid Content-Length",
       {[] {
         // Replaces all the headers, the tag included. The length fails to parse before any body
         // byte is stored, hence downloaded=0 and expected=None in the error.
         ScriptedReply r = full();
         r.headers = {{"Content-Length", "12x"}};
         return r;
       }()},
       {kProbe},
       {},
       "下载失败（已尝试 1 次）: 下载响应长度无效（attempt=1 status=Some(200) downloaded=0 expected=None elapsed_ms=0 "
       "origins=[\"http://127.0.0.1:8080\"]）"},
      {"an invalid input without chunking is not retried",
       {broken(100, IoErrorKind::InvalidInput)},
       {kProbe},
       {},
       "下载失败（已尝试 1 次）: 读取下载内容失败: scripted read error（attempt=1 status=Some(200) downloaded=100 "
       "expected=Some(5000) elapsed_ms=0 origins=[\"http://127.0.0.1:8080\"]）"},
      {"206 to a request without a range",
       {probe_reply(), partial(0), partial(0), partial(0), partial(0)},
       {kProbe, kPlain, kPlain, kPlain, kPlain},
       {},
       "下载失败（已尝试 4 次）: 续传响应范围或文件标识不匹配，重新下载（attempt=4 status=Some(206) downloaded=0 "
       "expected=None elapsed_ms=0 origins=[\"http://127.0.0.1:8080\"]）"},
      {"416 without a range is a failure",
       {probe_reply(), engine_test::status_reply(416)},
       {kProbe, kPlain},
       {},
       "下载失败（已尝试 1 次）: 请求下载地址失败：HTTP 416（attempt=1 status=Some(416) downloaded=0 expected=None "
       "elapsed_ms=0 origins=[\"http://127.0.0.1:8080\", \"http://127.0.0.1:8080\"]）"},  // the probe's and the request's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Download run(c.replies);
    run.go();
    EXPECT_EQ(run.sent(), c.sent);
    const auto lines = run.other_lines();
    // The position only moves forward, so the wanted lines must appear in the order given, with
    // others allowed between them. An empty list checks nothing here.
    std::size_t at = 0;
    for (const auto& want : c.diagnostics) {
      while (at < lines.size() && lines[at] != want) ++at;
      EXPECT_LT(at, lines.size()) << "missing " << want;
    }
    // On success the cache must hold the exact content and be both published and closed, and the
    // last progress report must show the full size at speed 0.
    if (c.error.empty()) {
      ASSERT_TRUE(run.result.ok()) << run.result.error().text();
      EXPECT_EQ(*run.result, kContent.size());
      EXPECT_TRUE(run.cache.data() == kContent);
      EXPECT_TRUE(run.cache.shared().published);
      EXPECT_TRUE(run.cache.shared().closed);
      EXPECT_EQ(run.t.log.progress().back().downloaded, kContent.size());
      EXPECT_EQ(run.t.log.progress().back().speed, 0u);
    } else {
      // The whole text is compared, so the attempt count, the status, the byte counts and the list
      // of origins are fixed as well.
      ASSERT_FALSE(run.result.ok());
      EXPECT_EQ(run.result.error().text(), c.error);
      EXPECT_FALSE(run.cache.shared().published);
    }
  }
}

// Looks at the cache right after a failed second attempt. Attempt 1 is the probe plus a body
// broken at 1000 bytes; attempt 2 is the resume under test, which either empties the cache or
// leaves bytes to continue from.
TEST(PackageDownloadTest, WhatEachFailureDoesToTheCache) {
  const struct {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::string line;  // the first attempt's failure, after "attempt=2 ..."
    // Counts from the start of the run: 1 means that attempt 2 kept the earlier bytes, 2 that it
    // emptied the cache once more.
    std::size_t resets;
    // Checked twice: as the count in the attempt's line and as the size of the cache.
    std::size_t offset;
  } cases[] = {
      {"changed tag", {probe_reply(), broken(1000), partial(1000, {{"ETag", "\"v2\""}})},
       "retryable=true error=续传响应范围或文件标识不匹配，重新下载", 2, 0},
      {"416", {probe_reply(), broken(1000), engine_test::status_reply(416)}, "retryable=true error=续传断点已失效，重新下载", 2, 0},
      {"excess", {probe_reply(), broken(1000), [] {
                    // The range promises 1000 bytes, there is no Content-Length, and the body
                    // still brings 4000. Running past the declared range discards everything, so
                    // the offset falls to 0.
                    ScriptedReply r = partial(1000);
                    r.headers = {{"ETag", kTag}, {"Content-Range", "bytes 1000-1999/5000"}};
                    return r;
                  }()},
       "retryable=true error=下载响应超出声明范围，重新下载", 2, 0},
      {"cut without a length: kept for the resume", {probe_reply(), broken(1000), chunked(1500)},
       "retryable=true error=" + kCut, 2, 1500},
      {"short", {probe_reply(), broken(1000), [] {
                   // The headers still promise 4000 bytes but 500 arrive. They are appended to the
                   // first 1000, which gives the offset of 1500 without another reset.
                   ScriptedReply r = partial(1000);
                   r.body = {kContent.substr(1000, 500)};
                   return r;
                 }()},
       "retryable=true error=下载响应长度不匹配", 1, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download run(c.replies);
    // Once the script is used up, further requests get a 404. The download then fails without
    // storing more, so the cache can be examined as attempt 2 left it.
    run.agent = std::make_shared<engine_test::ScriptedAgent>(
        [replies = c.replies](const RecordedRequest&, std::size_t n) {
          return n < replies.size() ? replies[n] : engine_test::status_reply(404);
        });
    run.go();
    ASSERT_FALSE(run.result.ok());
    // Stays empty if no second attempt was logged, and then both searches below fail. The space
    // after the number keeps longer attempt numbers from matching.
    std::string second;
    for (const auto& line : run.t.log.diagnostics())
      if (line.rfind("attempt=2 ", 0) == 0) second = line;
    EXPECT_NE(second.find(c.line), std::string::npos) << second;
    EXPECT_NE(second.find(" downloaded=" + std::to_string(c.offset) + " "), std::string::npos) << second;
    EXPECT_EQ(run.cache.shared().resets, c.resets);  // the 200 of the first attempt reset it once
    EXPECT_EQ(run.cache.data().size(), c.offset);
  }
}

// Without a length a body is whole where it ends as a package ends, or at the size the probe named.
TEST(PackageDownloadTest, ABodyWithoutALengthIsWholeAtThePackagesEndOrTheProbedSize) {
  // Lacks a package's end, so only the size named by the probe can prove it complete: 4000 bytes
  // pass after a probe saying 4000, 3999 do not, and without a probed size even all 4000 fail.
  const std::string plain = engine_test::pattern_bytes(4000);  // no package's end
  // Carries no validator either, so nothing but the body and the probe can influence the verdict.
  const auto without_length = [](std::string body) {
    ScriptedReply r = engine_test::status_reply(200, {{"Transfer-Encoding", "chunked"}});
    r.body = {std::move(body)};
    return r;
  };
  const struct {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::string first_line_end;  // of the first attempt's line
  } cases[] = {
      {"a package's end", {without_length(kContent)}, " result=success"},
      {"a package's end a byte short", {without_length(kContent.substr(0, kContent.size() - 1))},
       " retryable=true error=" + kCut},
      {"the probe's size", {probe_reply(plain.size(), {}), without_length(plain)}, " result=success"},
      {"a byte short of the probe's size", {probe_reply(plain.size(), {}), without_length(plain.substr(1))},
       " retryable=true error=" + kCut},
      {"no size from the probe", {without_length(plain)}, " retryable=true error=" + kCut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download run(c.replies);
    run.go();
    // Only the first attempt is judged. The failing cases script no reply for a second one, so the
    // final result is left unchecked.
    const auto lines = run.t.log.diagnostics();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("attempt=1 ", 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(c.first_line_end)) << lines[0];
  }
}

// Pins the full format of an attempt line. Comparing the whole list also proves that a plain
// success logs nothing else.
TEST(PackageDownloadTest, GoldenAttemptLine) {
  engine_test::TestEnv t;
  engine_test::MemoryCacheFile cache;
  // The attempt takes 42 ms on the injected clock.
  auto agent = std::make_shared<engine_test::ScriptedAgent>([&](const RecordedRequest&, std::size_t) {
    // Runs while the request is being answered, so the 42 ms fall inside the attempt.
    t.clock.advance(42ms);
    return engine_test::full_reply("0123456789");
  });
  Result<std::uint64_t> result = download_to_cache(t.make(agent), cache);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(t.log.diagnostics(),
            (std::vector<std::string>{"attempt=1 status=Some(200) downloaded=10 expected=Some(10) elapsed_ms=42 "
                                      "origins=[\"http://127.0.0.1:8080\"] result=success"}));
  // The values are total, downloaded and speed. Even an instant download reports twice, at its
  // start and at its end.
  EXPECT_EQ(t.log.progress(), (std::vector<DownloadProgress>{{10, 0, 0}, {10, 10, 0}}));
}

TEST(PackageDownloadTest, ProgressDuringTheBody) {
  engine_test::TestEnv t;
  engine_test::MemoryCacheFile cache;
  // Each chunk of 64 KiB (what one read hands on at most) is written 150 ms after the previous one.
  cache.shared().on_write = [&] { t.clock.advance(150ms); };
  // Four chunks of 65536 bytes, each written in 150 ms, make 262144 bytes in 600 ms.
  constexpr std::uint64_t kChunk = 65536, kTotal = 4 * kChunk;
  const std::string content = engine_test::pattern_bytes(kTotal);
  ScriptedReply reply = engine_test::full_reply(content);
  reply.body = {content.substr(0, kChunk), content.substr(kChunk, kChunk), content.substr(2 * kChunk, kChunk),
                content.substr(3 * kChunk, kChunk)};
  auto agent = std::make_shared<engine_test::ScriptedAgent>(std::vector<ScriptedReply>{reply});
  ASSERT_TRUE(download_to_cache(t.make(agent), cache).ok());
  // Reports at the start, at 300 ms (2 chunks in 0.3 s), at 600 ms (2 more in 0.3 s), and the final one.
  constexpr std::uint64_t kSpeed = 2 * kChunk * 10 / 3;
  // No report comes at 150 ms or 450 ms, as too little time has passed since the last. The speed
  // covers only the bytes since the previous report: 131072 * 10 / 3 is 436906 bytes per second
  // after integer division. The final report repeats the total with speed 0.
  EXPECT_EQ(t.log.progress(), (std::vector<DownloadProgress>{
                                  {kTotal, 0, 0}, {kTotal, 2 * kChunk, kSpeed}, {kTotal, kTotal, kSpeed}, {kTotal, kTotal, 0}}));
}

// An error of the local file is not retried, as another request would not help. Publishing comes
// after the attempts, so its error lacks the attempt count the other three begin with.
TEST(PackageDownloadTest, FailuresOfTheCacheFile) {
  const struct {
    const char* name;
    std::function<void(engine_test::MemoryCacheFile::Shared&)> fault;
    // Only the beginning is compared; the opening bracket at its end shows that attempt details
    // follow.
    std::string error;
  } cases[] = {
      {"write", [](auto& s) { s.fail_write_at = 10; },
       "下载失败（已尝试 1 次）: 写入下载缓存失败: There is not enough space on the disk. (os error 112)（"},
      {"flush", [](auto& s) { s.fail_flush = true; }, "下载失败（已尝试 1 次）: 刷新下载缓存失败: Access is denied. (os error 5)（"},
      {"reset", [](auto& s) { s.fail_reset = true; },
       "下载失败（已尝试 1 次）: 清空下载缓存失败: Access is denied. (os error 5)（"},
      {"publish", [](auto& s) { s.fail_publish = true; }, "发布下载缓存失败: Access is denied. (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download run({full()});
    // Set before the run starts, so the fault is in place for the first operation on the cache.
    c.fault(run.cache.shared());
    run.go();
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().text().rfind(c.error, 0), 0u) << run.result.error().text();
    EXPECT_EQ(run.agent->requests().size(), 1u);
    EXPECT_FALSE(run.cache.shared().published);
  }
}

TEST(PackageDownloadTest, CancelDuringTheBodyEndsWithoutAnotherAttempt) {
  engine_test::TestEnv t;
  engine_test::MemoryCacheFile cache;
  // Raises the flag from inside the first write, when 100 bytes are stored and the rest is still
  // unread.
  cache.shared().on_write = [&] { t.cancel->store(true); };
  ScriptedReply reply = full();
  // Two pieces are needed: with one, no read of content would be left to notice the cancellation.
  reply.body = {kContent.substr(0, 100), kContent.substr(100)};
  auto agent = std::make_shared<engine_test::ScriptedAgent>(std::vector<ScriptedReply>{reply});
  Result<std::uint64_t> result = download_to_cache(t.make(agent), cache);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text().find("读取下载内容失败: 下载已取消"), std::string::npos) << result.error().text();
  EXPECT_EQ(agent->requests().size(), 1u);
  // No recorded sleep means that the run did not even wait for a retry.
  EXPECT_TRUE(t.clock.sleeps().empty());
  EXPECT_FALSE(cache.shared().published);
}

// Covers the gap between a successful last attempt and publication: a complete file must still not
// be published once the user has cancelled.
TEST(PackageDownloadTest, CancelAfterTheLastAttemptIsNotPublished) {
  engine_test::TestEnv t;
  engine_test::MemoryCacheFile cache;
  DownloadSetup setup = t.make(std::make_shared<engine_test::ScriptedAgent>(std::vector<ScriptedReply>{full()}));
  // The success line is the last event before publication that a test can hook into, so the flag
  // is raised there.
  setup.sink = [&](const DownloadEvent& e) {
    if (auto* line = std::get_if<DiagnosticLine>(&e); line && line->text.find("result=success") != std::string::npos)
      t.cancel->store(true);
  };
  Result<std::uint64_t> result = download_to_cache(setup, cache);
  ASSERT_FALSE(result.ok());
  // The bare text, without an attempt count, since no attempt failed.
  EXPECT_EQ(result.error().text(), "下载已取消");
  EXPECT_FALSE(cache.shared().published);
}

}  // namespace
}  // namespace kavrel
