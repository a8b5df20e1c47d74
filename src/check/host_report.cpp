#include "check/host_report.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "downloader/answer_decision.h"
#include "downloader/answer_limit.h"
#include "downloader/attempts.h"
#include "downloader/network/agent_timeouts.h"
#include "downloader/network/failure_code.h"
#include "downloader/network/request.h"
#include "downloader/network/retry_after.h"
#include "downloader/probe_decision.h"
#include "downloader/range_match.h"
#include "downloader/resume_validator.h"
#include "support/ascii.h"
#include "support/format.h"

namespace kavrel {
namespace {

// "中文 / English"
std::string bilingual(std::string_view zh, std::string_view en) { return std::string(zh) + " / " + std::string(en); }

std::string_view scheme_of(std::string_view origin) { return origin.substr(0, origin.find(':')); }

// "5242880 字节 / bytes (5.0 MiB)"
std::string size_text(std::uint64_t bytes) {
  std::string text = format("{} 字节 / bytes", bytes);
  // Starts empty, so a size under 1024 bytes gets no scaled part; 1536 adds " (1.5 KiB)". The
  // largest 64-bit size needs 23 characters and the terminator, which fit.
  char scaled[32] = "";
  if (bytes >= 1048576)
    std::snprintf(scaled, sizeof scaled, " (%.1f MiB)", static_cast<double>(bytes) / 1048576.0);
  else if (bytes >= 1024)
    std::snprintf(scaled, sizeof scaled, " (%.1f KiB)", static_cast<double>(bytes) / 1024.0);
  return text + scaled;
}

// Three significant digits without trailing zeros: 1500 ms gives "1.5", 2000 ms gives "2".
std::string seconds_text(std::chrono::milliseconds delay) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", static_cast<double>(delay.count()) / 1000.0);
  return text;
}

class Builder {
 public:
  explicit Builder(HostReport& report) : report_(report) {}
  void fact(std::string_view zh_label, std::string_view en_label, std::string_view value) {
    report_.facts.push_back((zh_label == en_label ? std::string(zh_label) : bilingual(zh_label, en_label)) + ": " +
                            std::string(value));
  }
  void warn(std::string zh, std::string en) { report_.issues.push_back({false, std::move(zh), std::move(en)}); }
  void block(std::string zh, std::string en) { report_.issues.push_back({true, std::move(zh), std::move(en)}); }
  void issue(bool blocking, std::string zh, std::string en) {
    report_.issues.push_back({blocking, std::move(zh), std::move(en)});
  }

 private:
  HostReport& report_;
};

void report_chain(Builder& b, const RequestFindings& request) {
  std::string chain;
  for (const std::string& origin : request.origins) chain += (chain.empty() ? "" : " → ") + origin;
  const std::size_t redirects = request.origins.empty() ? 0 : request.origins.size() - 1;
  if (redirects == 0) {
    b.fact("跳转", "redirects", bilingual("无", "none") + " (" + chain + ")");
  } else {
    b.fact("跳转", "redirects", format("{} 次 / {}: ", redirects, redirects) + chain);
    b.fact("说明", "note",
           bilingual(format("每个请求都重新跟随跳转，最多 {} 次", kMaxRedirects),
                format("every request follows the redirects again, at most {}", kMaxRedirects)));
  }
}

// The launcher's waits before its retries, from its own rule: "1–2、3–6、8–16" and
// "1-2, 3-6 and 8-16" (seconds), one span per retry.
struct RetryWaits {
  std::string zh, en;
};

RetryWaits retry_waits() {
  RetryWaits text;
  // Empty before the first retry; afterwards it carries the last base delay into next_base_delay,
  // so the spans have to be worked out in order from the first retry.
  std::optional<std::chrono::seconds> base;
  for (std::uint32_t retry = 1; retry <= kMaxRetries; ++retry) {
    base = next_base_delay(base);
    // The ends of the span come from calling the launcher's rule with u at 0 and at 1. A changed
    // rule therefore changes the report's text with it.
    const auto seconds = [&](float u) {
      return seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(retry_wait(*base, u, {})));
    };
    text.zh += (retry == 1 ? "" : "、") + seconds(0.0f) + "–" + seconds(1.0f);
    // The test for the first retry comes before the one for the last, so a single retry gets no
    // leading " and ".
    text.en += (retry == 1 ? "" : retry == kMaxRetries ? " and " : ", ") + seconds(0.0f) + "-" + seconds(1.0f);
  }
  return text;
}

// What the report says of a failure with this code; `gives_up`: the words already say that the
// launcher gives up.
struct Explanation {
  std::string zh, en;
  bool gives_up = false;
};

// The words of the code's row (failure_texts), filled with what each says; a code without words of
// its own is only a failed request.
Explanation explain(const DownloadFailure& failure, std::uint16_t status) {
  const FailureTexts texts = failure_texts(failure.code);
  if (texts.zh.empty()) return {"请求失败", "the request failed"};
  const auto say = [&](const auto&... values) {
    return Explanation{format(texts.zh, values...), format(texts.en, values...), texts.gives_up};
  };
  switch (failure.code) {
    case FailureCode::TooManyRedirects:
      return say(kMaxRedirects);
    case FailureCode::ServerDelayTooLong:
      return say(status, seconds_text(failure.retry_after), kLongestServerDelay.count());
    case FailureCode::HttpStatus:
      return say(status);
    case FailureCode::TimedOut:
      return say(kConnectTimeoutMs / 1000, kReadTimeoutMs / 1000);
    default:
      return say();
  }
}

// What the launcher does with a request that failed, from the failure's code and retry rule.
void explain_failure(Builder& b, const RequestFindings& request, bool blocking) {
  // The caller must have checked that the request failed, as the optional is read without a test.
  const DownloadFailure& failure = *request.failure;
  // A failure without any response has no status, and 0 stands in for it. The two texts are local
  // copies that grow below and are moved into the issue at the end.
  auto [zh, en, gives_up] = explain(failure, request.status.value_or(0));
  // Retry-After is read for every failing status, as the launcher reads it.
  if (failure.code == FailureCode::HttpStatus && failure.retryable && failure.retry_after.count() > 0) {
    const std::string seconds = seconds_text(failure.retry_after);
    zh += format("；启动器按 Retry-After 等待 {} 秒，最多重试 {} 次，然后放弃", seconds, kMaxRetries);
    en += format("; the launcher waits the Retry-After of {} s, retries up to {} times, then gives up", seconds,
                 kMaxRetries);
  }
  // A zero retry_after means there is no server delay to quote, so the launcher's own spans are
  // given. This cannot follow the clause above, which needs a delay greater than zero; the text
  // gets one waiting rule at most.
  if (failure.retryable && failure.retry_after.count() == 0) {
    const RetryWaits waits = retry_waits();
    zh += format("；启动器最多重试 {} 次（等待 {} 秒），然后放弃", kMaxRetries, waits.zh);
    en += format("; the launcher retries up to {} times (after {} s), then gives up", kMaxRetries, waits.en);
  } else if (!failure.retryable && failure.code != FailureCode::Cancelled && !gives_up) {
    // Left out for a cancelled check, and where the words already say that the launcher gives up,
    // which would otherwise be said twice.
    zh += "；启动器不重试";
    en += "; the launcher does not retry";
  }
  b.fact("启动器的消息", "the launcher's message", failure.text());
  b.issue(blocking, std::move(zh), std::move(en));
}

// Content-Encoding on the responses the launcher reads: it sends "Accept-Encoding: identity" and
// stores the bytes as they come, so a compressed answer is a broken package.
struct CodingCheck {
  // Filled by look() over several requests and read once by report(), which must come after the
  // last look(). `coding` keeps the first value met, while the two lists name each place where a
  // coding was found.
  std::string zh_where, en_where, coding;

  // Notes the coding of one request's answer (`zh_what`, `en_what`: which request).
  void record(const RequestFindings& request, std::string_view zh_what, std::string_view en_what) {
    if (request.failure) return;
    const auto value = request.headers.find("Content-Encoding");
    if (!value || equal_ignoring_ascii_case(trim(*value), "identity")) return;
    if (coding.empty()) coding = std::string(*value);
    zh_where += (zh_where.empty() ? "" : "、") + std::string(zh_what);
    en_where += (en_where.empty() ? "" : ", ") + std::string(en_what);
  }
  // The fact, and the problem when an answer came compressed.
  void add_to_report(Builder& b) const {
    if (coding.empty()) {
      b.fact("内容编码", "content coding",
             bilingual("无压缩（Accept-Encoding: identity 已遵守）", "none (Accept-Encoding: identity honoured)"));
      return;
    }
    b.fact("内容编码", "content coding", "Content-Encoding: " + coding + " (" + bilingual(zh_where, en_where) + ")");
    b.block(format("服务器无视 Accept-Encoding: identity，返回 Content-Encoding: {}：启动器会把压缩后的字节当作安装包保存，解压会失败", coding),
            format("the server ignores Accept-Encoding: identity and sends Content-Encoding: {}: the launcher would "
                   "store the compressed bytes as the package, which then fails to extract",
                   coding));
  }
};

// Failed: no usable response came back. WholeFile: a 200. Mismatch: some other response whose
// status, range or body is not what was asked for. Only Honoured lets the segmented transfer and
// the resume count as working.
enum class RangeAnswer { Honoured, WholeFile, Mismatch, Failed };

// The last byte, asked for with If-Range: what a segment and a resume need to see.
RangeAnswer judge_range_check(const RequestFindings& check, std::uint64_t total,
                              const std::optional<ResumeValidator>& validator) {
  if (check.failure) return RangeAnswer::Failed;
  if (check.status == 200) return RangeAnswer::WholeFile;
  if (!match_range(last_byte_ask(total, validator), *check.status, check.headers).answers()) return RangeAnswer::Mismatch;
  if (check.body_error || (check.body_ended && check.body_bytes != 1)) return RangeAnswer::Mismatch;
  return RangeAnswer::Honoured;
}

std::string validator_text(const std::optional<ResumeValidator>& validator, const HttpHeaders& headers) {
  if (validator && validator->name == "ETag") return bilingual("强 ETag", "strong ETag") + " " + validator->value;
  std::string text;
  if (const auto etag = headers.find("ETag"))
    text = bilingual("ETag 不是强标识，不能用于 If-Range", "the ETag is not strong, unusable with If-Range") + " (" +
           std::string(*etag) + "); ";
  if (validator) return text + "Last-Modified " + validator->value;
  return text + bilingual("没有可解析的 Last-Modified", "no parseable Last-Modified");
}

// The limit the report judges one answer by: the platform's, else Wine's, for the players whose
// launcher runs under Wine.
std::uint64_t judged_limit(std::optional<std::uint64_t> limit) { return limit.value_or(kWineAnswerLimit); }

// The launcher's refusal of an answer past Wine's limit (`refused`, for `cause`, of a package of
// `package` bytes), in its words: an issue where the check runs under Wine (`limit`), else a
// warning for the players whose launcher runs under Wine.
void report_answer_limit(Builder& b, const Error& refused, std::uint64_t package, WholeAnswerCause cause,
                         std::optional<std::uint64_t> limit, bool blocking, std::string_view zh_when = "",
                         std::string_view en_when = "") {
  std::string zh = std::string(zh_when) + refused.message();
  std::string en = std::string(en_when) +
                   format("{}: under Wine the launcher cannot download the {} byte package, one answer carries at "
                          "most {} bytes there",
                          whole_answer_cause_texts(cause).en, package, judged_limit(limit));
  if (limit) {
    b.issue(blocking, std::move(zh), std::move(en));
  } else {
    b.warn("在 Wine 下运行的启动器会拒绝下载：" + zh, "a launcher running under Wine refuses the download: " + en);
  }
}

// The response the single-connection transfer downloads: the probe's own 200, or the plain GET,
// judged by the launcher's own rule (judge_answer). `fallback_only`: a verified segmented transfer
// comes first, so a fault here only costs retries. `cause`: why the package comes in this one
// answer; `limit`: the platform's limit on one answer.
void report_full_response(Builder& b, const RequestFindings& full, std::optional<std::uint64_t> total,
                          bool fallback_only, WholeAnswerCause cause, std::optional<std::uint64_t> limit) {
  const bool blocking = !fallback_only;
  if (full.failure) {
    b.fact("普通请求", "plain GET", bilingual("失败", "failed"));
    explain_failure(b, full, blocking);
    return;
  }
  const std::uint16_t status = *full.status;
  std::string line = format("HTTP {}", status);
  const auto length_value = full.headers.find("Content-Length");
  if (length_value) line += ", Content-Length " + std::string(*length_value);
  const auto coding = full.headers.find("Transfer-Encoding");
  if (coding) line += ", Transfer-Encoding " + std::string(*coding);
  b.fact("普通请求", "plain GET", line);

  // With segments first, this answer matters only as the fallback, which goes over one connection.
  const AnswerAsk ask{std::nullopt, 0, fallback_only ? WholeAnswerCause::SingleConnection : cause};
  const AnswerVerdict verdict = judge_answer(ask, response_head(full), judged_limit(limit));
  if (verdict.refusal) {
    const std::string refusal = verdict.refusal->text();  // the launcher's words
    switch (verdict.refusal->code) {
      case FailureCode::BadContentLength:
        b.issue(blocking, format("Content-Length「{}」无效：启动器放弃（{}）", *length_value, refusal),
                format("the Content-Length \"{}\" is not a number: the launcher gives up", *length_value));
        return;
      case FailureCode::ResumeMismatch:
        b.issue(blocking, format("不带 Range 的请求得到 206：启动器拒绝这个响应并一再重新下载（{}）", refusal),
                "a GET without Range is answered with 206: the launcher refuses it and starts over again and again");
        return;
      case FailureCode::AnswerTooLarge:
        // The launcher refuses this answer from its head alone, so nothing about its body matters.
        if (fallback_only)
          report_answer_limit(b, verdict.refusal->error, *verdict.length, ask.cause, limit, false,
                              "分段下载失败时无法回退到单连接：", "if the segments fail there is no fallback to one connection: ");
        else
          report_answer_limit(b, verdict.refusal->error, *verdict.length, ask.cause, limit, true);
        return;
      default:
        b.issue(blocking, format("不带 Range 的请求得到 HTTP {}：启动器放弃（{}）", status, refusal),
                format("a GET without Range is answered with HTTP {}: the launcher gives up", status));
        return;
    }
  }
  const std::optional<std::uint64_t>& length = verdict.length;
  if (full.body_error) {
    b.issue(blocking, "读取正文失败（" + full.body_error->text() + "）",
            "reading the body failed (" + full.body_error->text() + ")");
    return;
  }
  if (length && full.body_ended && full.body_bytes != *length) {
    b.issue(blocking, format("正文只有 {} 字节，Content-Length 却是 {}：每次下载都以“{}”失败", full.body_bytes, *length,
                             failure_message(FailureCode::BodyLengthMismatch)),
            format("the body has {} bytes but the Content-Length says {}: every download fails with a length mismatch",
                   full.body_bytes, *length));
    return;
  }
  if (length && total && *length != *total)
    b.warn(format("Content-Length {} 与探测得到的大小 {} 不同", *length, *total),
           format("the Content-Length {} differs from the size the probe gave, {}", *length, *total));
  if (!length) {
    if (verdict.chunked)
      b.warn("没有 Content-Length（分块传输）：单连接下载时不知道总大小，进度不显示百分比",
             "no Content-Length (chunked): a single-connection download does not know the size and shows no percentage");
    else
      b.warn("没有 Content-Length，也不是分块传输：连接提前关闭看起来像正常结束，残缺的安装包要到解压时才会发现",
             "neither a Content-Length nor chunked coding: an early close looks like the end, and a truncated package "
             "is noticed only when it is extracted");
  }
}

// The probe: what it asked, where it went and what it got. False when it failed, which ends the report.
bool report_probe(Builder& b, const HostFindings& found) {
  const RequestFindings& probe = found.probe;
  b.fact("检查地址", "URL", found.url);
  b.fact("探测", "probe", "GET, Range: bytes=0-0, Accept-Encoding: identity");
  report_chain(b, probe);
  if (probe.failure) {
    if (probe.status) b.fact("状态", "status", format("HTTP {}", *probe.status));
    explain_failure(b, probe, true);
    return false;
  }
  b.fact("最终地址", "final URL", probe.final_url);
  b.fact("状态", "status", format("HTTP {}", *probe.status));
  return true;
}

// The probe's Range answered with the whole file: the download is this very answer.
void report_ranges_ignored(Builder& b, const RequestFindings& probe) {
  const auto length = probe.headers.find("Content-Length");
  const auto n = length ? parse_u64(*length) : std::nullopt;
  if (n) b.fact("大小", "size", size_text(*n));
  b.fact("范围请求", "ranges", bilingual("不支持（Range 被忽略，返回整个文件）", "not served (Range ignored, the whole file came back)"));
  b.fact("并行下载", "parallel download", bilingual("否，单连接", "no, one connection"));
  b.warn("服务器不支持范围请求：只用单连接下载，中断后从头开始",
         "the server ignores Range: one connection only, and a broken download starts again from byte 0");
}

// A probe answered without the total of a "bytes 0-0/total" Content-Range.
void report_no_range_answer(Builder& b, const RequestFindings& probe) {
  const auto range = probe.headers.find("Content-Range");
  b.fact("范围请求", "ranges",
         format("HTTP {}, Content-Range {}", *probe.status, range ? std::string(*range) : std::string("-")));
  b.fact("并行下载", "parallel download", bilingual("否，单连接", "no, one connection"));
  b.warn(format("探测（Range: bytes=0-0）得到 HTTP {}，没有“bytes 0-0/总长”的 Content-Range：启动器改用不带 Range 的请求，单连接，"
                "中断后不能续传",
                *probe.status),
         format("the probe (Range: bytes=0-0) got HTTP {} without a Content-Range \"bytes 0-0/total\": the launcher "
                "falls back to a GET without Range, one connection, no resume after a break",
                *probe.status));
}

// The range check's request and what came back.
void report_range_check(Builder& b, const RequestFindings& check, RangeAnswer answer,
                        const std::optional<ResumeValidator>& validator) {
  const std::string asked =
      "Range: " + check.range.value_or("") + (check.if_range ? ", If-Range: " + *check.if_range : std::string());
  switch (answer) {
    case RangeAnswer::Honoured:
      b.fact("范围请求", "ranges",
             (validator ? bilingual("已支持，标识不变", "honoured, validator unchanged") : bilingual("已支持", "honoured")) +
                 " (" + asked + " → 206)");
      break;
    case RangeAnswer::WholeFile:
      b.fact("范围请求", "ranges",
             bilingual("末字节请求返回了整个文件", "the request for the last byte got the whole file") + " (" + asked + " → 200)");
      break;
    case RangeAnswer::Mismatch:
      b.fact("范围请求", "ranges",
             bilingual("末字节请求的响应不符", "the answer to the request for the last byte does not match") + " (" + asked +
                 format(" → HTTP {}, Content-Range {})", check.status.value_or(0),
                        std::string(check.headers.find("Content-Range").value_or("-"))));
      break;
    case RangeAnswer::Failed:
      b.fact("范围请求", "ranges", bilingual("末字节请求失败", "the request for the last byte failed") + " (" + asked + ")");
      break;
  }
}

// Whether the package comes in segments: the probe's plan, as the range check says it will go.
void report_segments(Builder& b, const HostFindings& found, RangeAnswer answer, std::optional<std::uint64_t> answer_limit) {
  const ProbeDecision& decision = *found.decision;
  const std::uint64_t total = *decision.total;
  const auto& plan = decision.plan;
  if (plan && answer == RangeAnswer::Honoured) {
    // The launcher reads every package as it arrives, so its transfer comes in pieces.
    const std::uint64_t piece = largest_request(*plan, kMinOrderedPiece);
    b.fact("并行下载", "parallel download",
           format("{} 个连接 / {} connections, 每块 / each piece ", plan->parts, plan->parts) + size_text(piece));
    if (auto refused = refuse_oversized_answer(piece, judged_limit(answer_limit), WholeAnswerCause::SegmentsTooLarge, total))
      report_answer_limit(b, *refused, total, WholeAnswerCause::SegmentsTooLarge, answer_limit, true);
  } else if (plan) {
    b.fact("并行下载", "parallel download", bilingual("会尝试，但会失败", "tried, but it will fail"));
    if (answer == RangeAnswer::Failed) explain_failure(b, *found.range_check, false);
    b.warn(format("分段请求（Range + If-Range: ETag）得不到正确的 206：{} 个分段会失败，启动器等待后回退到单连接从头下载", plan->parts),
           format("a segment request (Range with If-Range: the ETag) does not get the right 206: the {} segments fail "
                  "and the launcher falls back to one connection from byte 0 after a wait",
                  plan->parts));
  } else {
    b.fact("并行下载", "parallel download", bilingual("否，单连接", "no, one connection"));
    if (!decision.validator || decision.validator->name != "ETag")
      b.warn("没有强 ETag：不会并行下载（只用单连接）", "no strong ETag: no parallel download (one connection only)");
    else if (!decision.partial_content)
      b.warn(format("探测得到 HTTP {} 而不是 206：不会并行下载", *found.probe.status),
             format("the probe got HTTP {}, not 206: no parallel download", *found.probe.status));
    else
      b.fact("说明", "note",
             bilingual(format("小于 {} MiB 的安装包总是单连接下载", kSegmentedMinimum / 1048576),
                       format("a package under {} MiB always comes over one connection", kSegmentedMinimum / 1048576)));
  }
}

// Ranges and the segmented transfer: what the probe told, then, when it told a total, the range
// check and the segments. The range check's answer (Failed where there was none).
RangeAnswer report_ranges(Builder& b, const HostFindings& found, CodingCheck& coding,
                          std::optional<std::uint64_t> answer_limit) {
  const RequestFindings& probe = found.probe;
  if (probe.status == 200) {
    report_ranges_ignored(b, probe);
    return RangeAnswer::Failed;
  }
  if (!found.decision->total) {
    report_no_range_answer(b, probe);
    return RangeAnswer::Failed;
  }
  const std::uint64_t total = *found.decision->total;
  const std::optional<ResumeValidator>& validator = found.decision->validator;
  b.fact("大小", "size", size_text(total));
  b.fact("文件标识", "validator", validator_text(validator, probe.headers));
  const RequestFindings& check = *found.range_check;
  coding.record(check, "范围请求", "range request");
  const RangeAnswer answer = judge_range_check(check, total, validator);
  report_range_check(b, check, answer, validator);
  report_segments(b, found, answer, answer_limit);
  return answer;
}

// The resume after a break of the plain GET's transfer: its validator against the probe's, and the
// range check's answer.
void report_resume(Builder& b, const RequestFindings& full, const std::optional<ResumeValidator>& probe_validator,
                   RangeAnswer range_answer) {
  const std::optional<ResumeValidator> full_validator = read_validator(full.headers);
  std::string resume;
  if (!full_validator) {
    resume = bilingual("不能，中断后从头下载", "not possible, a broken download starts again from byte 0");
    b.warn("完整响应没有强 ETag 或可解析的 Last-Modified：单连接下载中断后从头开始" +
               std::string(full.headers.contains("ETag") ? "（弱 ETag 不能用于 If-Range）" : ""),
           "the full answer has neither a strong ETag nor a parseable Last-Modified: a broken single-connection "
           "download starts again from byte 0" +
               std::string(full.headers.contains("ETag") ? " (a weak ETag cannot be used with If-Range)" : ""));
  } else if (probe_validator && probe_validator->value != full_validator->value) {
    resume = bilingual("不能，文件标识在请求之间改变", "not possible, the validator changes between requests");
    b.warn(format("{} 在两次请求之间不同（{} / {}）：续传总会被拒绝，从头下载", full_validator->name, probe_validator->value,
                  full_validator->value),
           format("the {} differs between two requests ({} / {}): every resume is refused and starts over",
                  full_validator->name, probe_validator->value, full_validator->value));
  } else if (range_answer != RangeAnswer::Honoured) {
    resume = bilingual("不能，带 If-Range 的范围请求没有得到正确的 206", "not possible, a range with If-Range did not get the right 206");
    b.warn("服务器对带 If-Range 的范围请求没有返回正确的 206：单连接下载中断后从头开始",
           "the server does not answer a range with If-Range by the right 206: a broken single-connection download "
           "starts again from byte 0");
  } else {
    resume = bilingual("可以", "possible") + " (Range + If-Range: " + std::string(full_validator->name) + ")";
  }
  b.fact("断点续传", "resume after a break", resume);
}

// The single-connection transfer: the response it downloads (the probe's own 200, or the plain
// GET), and its resume after a break.
void report_single_connection(Builder& b, const HostFindings& found, RangeAnswer range_answer, CodingCheck& coding,
                              std::optional<std::uint64_t> answer_limit) {
  if (found.probe.status == 200) {
    report_full_response(b, found.probe, std::nullopt, false, WholeAnswerCause::RangesIgnored, answer_limit);
    b.fact("断点续传", "resume after a break", bilingual("不能，服务器不支持范围请求", "not possible, the server ignores Range"));
    return;
  }
  const ProbeDecision& decision = *found.decision;
  const RequestFindings& full = *found.plain;
  coding.record(full, "普通请求", "plain GET");
  const bool fallback_only = decision.plan && range_answer == RangeAnswer::Honoured;
  report_full_response(b, full, decision.total, fallback_only, decision.single_cause, answer_limit);
  if (!full.failure && full.status == 200) report_resume(b, full, decision.validator, range_answer);
}

// TLS: a response over HTTPS is the proof that the system accepted the certificate.
void report_tls(Builder& b, const RequestFindings& probe) {
  bool any_https = false, any_http = false;
  for (const std::string& origin : probe.origins) {
    any_https = any_https || scheme_of(origin) == "https";
    any_http = any_http || scheme_of(origin) == "http";
  }
  const bool final_https = probe.final_url.starts_with("https:");
  if (final_https && !any_http)
    b.fact("TLS", "TLS", bilingual("HTTPS，系统接受了服务器证书（TLS 1.2 及以上）", "HTTPS, the system accepted the server's certificate (TLS 1.2 or later)"));
  else if (any_https)
    b.fact("TLS", "TLS", bilingual("跳转链中混有 HTTP 和 HTTPS", "the redirect chain mixes HTTP and HTTPS"));
  else
    b.fact("TLS", "TLS", bilingual("未加密（HTTP）", "not encrypted (plain HTTP)"));
  if (any_https && !final_https)
    b.warn("跳转从 HTTPS 转到 HTTP：安装包以明文传输", "a redirect leaves HTTPS for HTTP: the package travels unencrypted");
}

}  // namespace

bool HostReport::launcher_will_download() const {
  for (const ReportIssue& issue : issues)
    if (issue.blocking) return false;
  return true;
}

HostReport build_host_report(const HostFindings& found, std::optional<std::uint64_t> answer_limit) {
  HostReport report;
  Builder b(report);
  if (!report_probe(b, found)) return report;
  CodingCheck coding;
  coding.record(found.probe, "探测", "probe");
  const RangeAnswer range_answer = report_ranges(b, found, coding, answer_limit);
  report_single_connection(b, found, range_answer, coding, answer_limit);
  coding.add_to_report(b);
  report_tls(b, found.probe);
  return report;
}

std::vector<std::string> format_host_report(const HostReport& report) {
  std::vector<std::string> lines = report.facts;
  for (const ReportIssue& issue : report.issues)
    lines.push_back((issue.blocking ? "问题 / problem: " : "注意 / warning: ") + issue.zh + " / " + issue.en);
  lines.push_back(report.launcher_will_download() ? "结论 / verdict: 适合 / fit" : "结论 / verdict: 不适合 / unfit");
  return lines;
}

int host_exit_status(const HostReport& report) { return report.launcher_will_download() ? 0 : 1; }

}  // namespace kavrel
