// The one rule for "does this answer carry the bytes we asked for": the same faulty answers put to
// the probe, a resume, a segment and the host check's last byte, first to the rule itself, then
// through the launcher's own download and the host check over one modelled server.
#include "downloader/range_match.h"

#include <gtest/gtest.h>

#include <functional>

#include "check/host_probe.h"
#include "check/host_report.h"
#include "download_test_support.h"
#include "downloader/package_download.h"
#include "downloader/probe_decision.h"
#include "support/format.h"

namespace kavrel {
namespace {

using engine_test::RangeFile;
using engine_test::RecordedRequest;
using engine_test::ScriptedReply;

const std::string kTag = "\"v1\"";

// The head of a 206 as a server sends it; an edit makes it wrong in one way.
struct Head {
  std::uint64_t start = 0, end = 0, total = 0;
  std::optional<std::string> etag = kTag;
  std::optional<std::string> content_range;   // verbatim, in place of "bytes start-end/total"
  std::optional<std::string> content_length;  // verbatim, in place of the range's length
  bool without_content_range = false, without_content_length = false;

  HttpHeaders headers() const {
    HttpHeaders h;
    if (etag) h.add("ETag", *etag);
    if (!without_content_range) h.add("Content-Range", content_range.value_or(format("bytes {}-{}/{}", start, end, total)));
    if (!without_content_length) h.add("Content-Length", content_length.value_or(std::to_string(end - start + 1)));
    return h;
  }
};

// The right answer to `asked`, of a file of `total` bytes, with `edit` applied.
Head answer_to(const RangeAsk& asked, std::uint64_t total, const std::function<void(Head&)>& edit) {
  Head head{asked.first, asked.last.value_or(total - 1), total};
  edit(head);
  return head;
}

// The answer as a scripted reply, its body the bytes its head names (none when they make no sense).
ScriptedReply reply_of(const Head& head, const std::string& content) {
  ScriptedReply r = engine_test::status_reply(206, head.headers());
  if (head.start <= head.end && head.end < content.size())
    r.body = {content.substr(head.start, head.end - head.start + 1)};
  return r;
}

constexpr char kResumeRefused[] = "续传响应范围或文件标识不匹配，重新下载";
constexpr char kLengthInvalid[] = "下载响应长度无效";  // not retried
constexpr char kSegmentRefused[] = "分段响应不匹配（HTTP 206），回退到单连接";

struct Row {
  const char* name;
  std::function<void(Head&)> edit;
  bool probe_reads_total;
  std::string resume;   // the resume's refusal; empty: continued
  bool segment_and_check;  // a segment and the host check's last byte take it
};

const Row kRows[] = {
    {"as asked", [](Head&) {}, true, "", true},
    {"without ETag", [](Head& h) { h.etag.reset(); }, true, "", true},
    {"without Content-Length", [](Head& h) { h.without_content_length = true; }, true, "", true},
    {"another ETag", [](Head& h) { h.etag = "\"v2\""; }, true, kResumeRefused, false},
    {"the weak form of the same tag", [](Head& h) { h.etag = "W/" + kTag; }, true, kResumeRefused, false},
    {"a Content-Length one byte short",
     [](Head& h) { h.content_length = std::to_string(h.end - h.start); }, true, kResumeRefused, false},
    // The probe's body is never read; a resume fails on the length before the range is looked at.
    {"a Content-Length that is not a number", [](Head& h) { h.content_length = "12x"; }, true, kLengthInvalid, false},
    {"starting a byte later", [](Head& h) { ++h.start; }, false, kResumeRefused, false},
    // A resume asks for the rest of the file; a server may send less, and the next attempt asks on.
    {"ending a byte earlier", [](Head& h) { --h.end; }, false, "", false},
    {"of another total", [](Head& h) { ++h.total; }, true, kResumeRefused, false},
    {"without Content-Range", [](Head& h) { h.without_content_range = true; }, false, kResumeRefused, false},
    {"with an unknown total", [](Head& h) { h.content_range = format("bytes {}-{}/*", h.start, h.end); }, false,
     kResumeRefused, false},
};

constexpr std::uint64_t kResumeTotal = 5000, kResumeFrom = 1000;
constexpr std::uint64_t kSplitTotal = 2097152;  // two segments
const RangeAsk kResume{kResumeFrom, std::nullopt, kResumeTotal, ResumeValidator{"ETag", kTag}};
const RangeAsk kSecondSegment{kSplitTotal / 2, kSplitTotal - 1, kSplitTotal, ResumeValidator{"ETag", kTag}};

TEST(RangeMatchTest, WhatEachAskTakes) {
  const RangeAsk last_byte = last_byte_ask(kSplitTotal, ResumeValidator{"ETag", kTag});
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const Head probe = answer_to(probe_ask(), kSplitTotal, row.edit);
    EXPECT_EQ(match_range(probe_ask(), 206, probe.headers()).range.has_value(), row.probe_reads_total);
    Response probe_response;
    probe_response.status = 206;
    probe_response.headers = probe.headers();
    EXPECT_EQ(classify_probe(probe_response).total.has_value(), row.probe_reads_total);

    // A Content-Length that does not parse never reaches the resume's match.
    if (row.resume != kLengthInvalid) {
      EXPECT_EQ(match_range(kResume, 206, answer_to(kResume, kResumeTotal, row.edit).headers()).answers(),
                row.resume.empty());
    }
    EXPECT_EQ(match_range(kSecondSegment, 206, answer_to(kSecondSegment, kSplitTotal, row.edit).headers()).answers(),
              row.segment_and_check);
    EXPECT_EQ(match_range(last_byte, 206, answer_to(last_byte, kSplitTotal, row.edit).headers()).answers(),
              row.segment_and_check);
  }
}

// The headers of a right answer under any status but 206 answer nothing; a refusal may still tell the total.
TEST(RangeMatchTest, OnlyA206Answers) {
  const HttpHeaders right = answer_to(kSecondSegment, kSplitTotal, [](Head&) {}).headers();
  for (const std::uint16_t status : {200, 204, 416}) {
    SCOPED_TRACE(status);
    const RangeMatch match = match_range(kSecondSegment, status, right);
    EXPECT_FALSE(match.partial_content);
    EXPECT_TRUE(match.range.has_value());
    EXPECT_FALSE(match.answers());
  }
  EXPECT_TRUE(match_range(kSecondSegment, 206, right).answers());
  // Without an ask a 206 answers nothing, and is still told apart.
  EXPECT_TRUE(match_range(std::nullopt, 206, right).partial_content);
  EXPECT_FALSE(match_range(std::nullopt, 206, right).answers());
  EXPECT_FALSE(match_range(std::nullopt, 200, right).partial_content);
}

TEST(RangeMatchTest, RequestHeadersSayWhatWasAsked) {
  EXPECT_EQ(probe_ask().range_header(), "bytes=0-0");
  EXPECT_EQ(probe_ask().if_range_header(), std::nullopt);
  EXPECT_EQ(kResume.range_header(), "bytes=1000-");
  EXPECT_EQ(kSecondSegment.range_header(), "bytes=1048576-2097151");
  EXPECT_EQ(kSecondSegment.if_range_header(), kTag);
  EXPECT_EQ(last_byte_ask(10, std::nullopt).range_header(), "bytes=9-9");
}

// The line of attempt `number` in the diagnostics.
std::string attempt_line(engine_test::EventLog& log, int number) {
  for (const std::string& line : log.diagnostics())
    if (line.rfind(format("attempt={} ", number), 0) == 0) return line;
  return "";
}

TEST(RangeMatchTest, WhatTheLauncherDoesWithEachAnswer) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    {
      // A transfer broken off after 1000 bytes, then the row's answer to its resume.
      const RangeFile file{engine_test::pattern_bytes(kResumeTotal)};
      engine_test::TestEnv t;
      engine_test::MemoryCacheFile cache;
      // The handlers own what they use: a hop the engine gives up on may still be running.
      auto agent = std::make_shared<engine_test::ScriptedAgent>([file, edit = row.edit](const RecordedRequest& r,
                                                                                         std::size_t n) {
        if (n == 1) {
          ScriptedReply broken = file.reply(r);
          broken.body = {file.content.substr(0, kResumeFrom)};
          return broken;
        }
        if (n == 2) return reply_of(answer_to(kResume, kResumeTotal, edit), file.content);
        return file.reply(r);
      });
      EXPECT_EQ(download_to_cache(t.make(agent), cache).ok(), row.resume != kLengthInvalid);
      ASSERT_GE(agent->requests().size(), 3u);
      EXPECT_EQ(agent->requests()[2].range, kResume.range_header());
      const std::string second = attempt_line(t.log, 2);
      if (row.resume.empty()) {
        EXPECT_TRUE(t.log.has_diagnostic("resume_offset=1000")) << second;
      } else {
        EXPECT_NE(second.find(" error=" + row.resume), std::string::npos) << second;
      }
    }
    {
      // A download in two segments, the second of them answered with the row's answer.
      const RangeFile file{engine_test::pattern_bytes(kSplitTotal)};
      engine_test::TestEnv t;
      engine_test::MemoryCacheFile cache;
      auto agent = std::make_shared<engine_test::ScriptedAgent>([file, edit = row.edit](const RecordedRequest& r,
                                                                                         std::size_t) {
        if (r.range == kSecondSegment.range_header())
          return reply_of(answer_to(kSecondSegment, kSplitTotal, edit), file.content);
        return file.reply(r);
      });
      ASSERT_TRUE(download_to_cache(t.make(agent), cache).ok());
      EXPECT_TRUE(cache.data() == file.content);
      const std::string first = attempt_line(t.log, 1);
      if (row.segment_and_check) {
        EXPECT_NE(first.find(" result=success"), std::string::npos) << first;
      } else {
        EXPECT_NE(first.find(std::string(" error=") + kSegmentRefused), std::string::npos) << first;
      }
    }
  }
}

// One server whose every range answer but the probe's carries the row's fault: what the host check
// reports about ranges is what the launcher's segments then do.
TEST(RangeMatchTest, TheHostCheckJudgesA206AsTheLauncherDoes) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const RangeFile file{engine_test::pattern_bytes(kSplitTotal)};
    const auto serve = [file, edit = row.edit](const RecordedRequest& r, std::size_t) {
      if (!r.range || *r.range == probe_ask().range_header()) return file.reply(r);
      ScriptedReply right = file.reply(r);
      const std::string bytes = r.range->substr(6);  // after "bytes="
      const RangeAsk asked{std::stoull(bytes.substr(0, bytes.find('-'))), std::stoull(bytes.substr(bytes.find('-') + 1)),
                           kSplitTotal, std::nullopt};
      return right.status == 206 ? reply_of(answer_to(asked, kSplitTotal, edit), file.content) : right;
    };

    engine_test::TestEnv t;
    engine_test::MemoryCacheFile cache;
    ASSERT_TRUE(download_to_cache(t.make(std::make_shared<engine_test::ScriptedAgent>(serve)), cache).ok());
    const bool segments_took_it = attempt_line(t.log, 1).find(" result=success") != std::string::npos;

    const HostFindings found = probe_host(std::make_shared<engine_test::ScriptedAgent>(serve), engine_test::kUrl,
                                          std::make_shared<std::atomic<bool>>(false));
    std::string text;
    for (const std::string& line : format_host_report(build_host_report(found, std::nullopt))) text += line + "\n";
    const bool check_took_it = text.find("ranges: 已支持，标识不变 / honoured, validator unchanged") != std::string::npos;
    const bool check_refused_it = text.find("the 2 segments fail") != std::string::npos;

    EXPECT_EQ(segments_took_it, row.segment_and_check) << attempt_line(t.log, 1);
    EXPECT_EQ(check_took_it, segments_took_it) << text;
    EXPECT_EQ(check_refused_it, !segments_took_it) << text;
  }
}

}  // namespace
}  // namespace kavrel
