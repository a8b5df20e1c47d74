#include "downloader/package_download.h"

#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "downloader/answer_limit.h"
#include "downloader/attempts.h"
#include "downloader/cancelled.h"
#include "downloader/network/body_stream.h"
#include "downloader/network/request.h"
#include "downloader/probe_decision.h"
#include "downloader/progress_meter.h"
#include "downloader/ranges.h"
#include "support/format.h"

namespace kavrel {
namespace {

DownloadFailure fail(FailureCode code, std::string message, bool retryable) {
  return DownloadFailure::make(code, Error(std::move(message)), retryable);
}

// Restarts the state, then fails with `message`; a failing reset is the failure instead.
DownloadFailure restart_and_fail(DownloadState& state, FailureCode code, std::string message) {
  if (Status reset = state.restart(); !reset) return DownloadFailure::make(FailureCode::CacheFailed, std::move(reset).error(), false);
  return fail(code, std::move(message), true);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_chunked(const HttpHeaders& headers) {
  const auto value = headers.find("Transfer-Encoding");
  if (!value) return false;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = trim_blanks(rest.substr(0, comma));
    if (item.size() == 7) {
      bool equal = true;
      for (std::size_t i = 0; i < 7; ++i) equal = equal && ascii_lower(item[i]) == "chunked"[i];
      if (equal) return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

struct Accepted {
  std::optional<std::uint64_t> limit;  // the exclusive end the body must reach
};

// Steps 4 and 5 of an attempt: the Content-Length and the status decide what the body means. A
// body the platform's client cannot carry in one answer (Wine) is refused here, before any of it
// is read; `cause` says why the package comes in one answer.
std::variant<Accepted, DownloadFailure> accept_response(const DownloadEnv& env, DownloadState& state,
                                                        const Response& response, WholeAnswerCause cause) {
  std::optional<std::uint64_t> content_length;
  if (const auto value = response.headers.find("Content-Length")) {
    content_length = parse_u64(*value);
    if (!content_length) return fail(FailureCode::BadContentLength, "下载响应长度无效", false);
  }
  switch (response.status) {
    case 200: {
      if (content_length) {
        if (auto refused = refuse_oversized_answer(*content_length, env.answer_limit, cause, *content_length)) {
          state.expected_total = content_length;
          return DownloadFailure::make(FailureCode::AnswerTooLarge, std::move(*refused), false);
        }
      }
      if (state.offset > 0) env.diagnostic("resume=restart reason=full_response");
      if (Status reset = state.restart(); !reset)
        return DownloadFailure::make(FailureCode::CacheFailed, std::move(reset).error(), false);
      state.expected_total = content_length;
      state.validator = read_validator(response.headers);
      return Accepted{content_length};
    }
    case 206: {
      const auto value = response.headers.find("Content-Range");
      const auto range = value ? parse_content_range(*value) : std::nullopt;
      bool accepted = range && range->start == state.offset && state.offset > 0 &&
                      (!state.expected_total || *state.expected_total == range->total) &&
                      (!content_length || *content_length == range->end - range->start + 1) && state.validator;
      if (accepted) {
        const auto named = response.headers.find(state.validator->name);
        accepted = !named || *named == state.validator->value;
      }
      if (!accepted) return restart_and_fail(state, FailureCode::ResumeMismatch, "续传响应范围或文件标识不匹配，重新下载");
      if (auto refused = refuse_oversized_answer(range->end + 1 - state.offset, env.answer_limit,
                                                 WholeAnswerCause::SingleConnection, range->total))
        return DownloadFailure::make(FailureCode::AnswerTooLarge, std::move(*refused), false);
      state.expected_total = range->total;
      env.diagnostic(format("resume_offset={}", state.offset));
      return Accepted{range->end + 1};
    }
    case 416:
      if (state.offset > 0) return restart_and_fail(state, FailureCode::ResumeExpired, "续传断点已失效，重新下载");
      break;
    default:
      break;
  }
  return fail(FailureCode::HttpStatus, format("请求下载地址失败：HTTP {}", response.status), false);
}

// Steps 6 to 8: the body into the cache file at `state.offset`.
std::optional<DownloadFailure> receive_body(const DownloadEnv& env, DownloadState& state, Response response,
                                            std::optional<std::uint64_t> limit) {
  const bool chunked = is_chunked(response.headers);
  auto opened = open_body_stream(std::move(response), env.cancel);
  if (auto* failure = std::get_if<DownloadFailure>(&opened)) return std::move(*failure);
  BodyStream& body = std::get<BodyStream>(opened);

  ProgressMeter meter(*env.clock, env.sink);
  meter.start(state.expected_total, state.offset);
  const std::span<std::byte> buffer(state.buffer.get(), kBodyBufferSize);
  for (;;) {
    Result<std::size_t> read = body.read(buffer);
    if (!read) {
      const ErrorLink* io = read.error().find_io();
      const bool retryable =
          io && (is_retryable_kind(*io->io_kind) || (chunked && *io->io_kind == IoErrorKind::InvalidInput));
      return DownloadFailure::make(FailureCode::BodyRead, std::move(read).error().context("读取下载内容失败"), retryable);
    }
    const std::size_t n = *read;
    if (n == 0) break;
    if (n > std::numeric_limits<std::uint64_t>::max() - state.offset) return fail(FailureCode::PackageTooLarge, "下载包大小超出支持范围", false);
    if (limit && state.offset + n > *limit) return restart_and_fail(state, FailureCode::BodyTooLong, "下载响应超出声明范围，重新下载");
    if (Status written = state.cache->write(buffer.first(n)); !written)
      return DownloadFailure::make(FailureCode::CacheFailed, std::move(written).error().context("写入下载缓存失败"), false);
    state.offset += n;
    meter.advance(n);
  }
  if ((limit && state.offset != *limit) || (state.expected_total && state.offset != *state.expected_total))
    return fail(FailureCode::BodyLengthMismatch, "下载响应长度不匹配", true);
  if (Status flushed = state.cache->flush(); !flushed)
    return DownloadFailure::make(FailureCode::CacheFailed, std::move(flushed).error().context("刷新下载缓存失败"), false);
  return std::nullopt;
}

// The probe of the first attempt: the response to go on with, a segmented transfer, or a failure.
struct Probed {
  std::optional<Response> response;  // absent: request again without a range
  std::optional<SegmentPlan> plan;
  WholeAnswerCause cause = WholeAnswerCause::RangesIgnored;  // without a plan: why one answer
};

std::variant<Probed, DownloadFailure> probe(const DownloadEnv& env, AttemptTrace& trace) {
  RequestOutcome outcome = execute_request(env.agent, env.url, trace, std::string("bytes=0-0"), std::nullopt, env.cancel);
  if (auto* failure = std::get_if<DownloadFailure>(&outcome)) return std::move(*failure);
  Response& response = std::get<Response>(outcome);
  if (response.status == 200) return Probed{std::move(response), std::nullopt, WholeAnswerCause::RangesIgnored};
  ProbeDecision decision = classify_probe(response);
  return Probed{std::nullopt, std::move(decision.plan), decision.single_cause};  // the probe response is closed here
}

}  // namespace

Status DownloadState::restart() {
  if (Status reset = cache->reset(); !reset) return reset;
  expected_total.reset();
  offset = 0;
  validator.reset();
  return success();
}

std::optional<DownloadFailure> run_attempt(const DownloadEnv& env, DownloadState& state, AttemptTrace& trace,
                                           bool first) {
  std::optional<Response> response;
  WholeAnswerCause cause = WholeAnswerCause::SingleConnection;
  if (first) {
    auto probed = probe(env, trace);
    if (auto* failure = std::get_if<DownloadFailure>(&probed)) return std::move(*failure);
    Probed& result = std::get<Probed>(probed);
    if (result.plan) {
      if (auto refused = refuse_oversized_answer(largest_segment(*result.plan), env.answer_limit,
                                                 WholeAnswerCause::SegmentsTooLarge, result.plan->total)) {
        state.expected_total = result.plan->total;
        return DownloadFailure::make(FailureCode::AnswerTooLarge, std::move(*refused), false);
      }
      return run_segmented(*result.plan, state, env);
    }
    response = std::move(result.response);
    cause = result.cause;
  }
  if (!response) {
    std::optional<std::string> range, if_range;
    if (!first && state.validator && state.offset > 0) {
      range = format("bytes={}-", state.offset);
      if_range = state.validator->value;
    }
    RequestOutcome outcome = execute_request(env.agent, env.url, trace, range, if_range, env.cancel);
    if (auto* failure = std::get_if<DownloadFailure>(&outcome)) return std::move(*failure);
    response = std::move(std::get<Response>(outcome));
  }
  auto accepted = accept_response(env, state, *response, cause);
  if (auto* failure = std::get_if<DownloadFailure>(&accepted)) return std::move(*failure);
  return receive_body(env, state, std::move(*response), std::get<Accepted>(accepted).limit);
}

Result<std::uint64_t> download_to_cache(const DownloadEnv& env, CacheFile& cache) {
  DownloadState state(cache);
  Status attempts = run_attempts(env, [&](std::uint32_t number, AttemptTrace& trace) {
    std::optional<DownloadFailure> failure = run_attempt(env, state, trace, number == 1);
    trace.expected = state.expected_total;
    trace.downloaded = state.offset;
    return failure;
  });
  if (!attempts) return std::move(attempts).error();
  if (is_cancelled(env.cancel)) return Error(kCancelledMessage);
  if (Status published = cache.publish(); !published) return std::move(published).error().context("发布下载缓存失败");
  cache.close();
  if (env.sink) env.sink(DownloadProgress{state.expected_total, state.offset, 0});
  return state.offset;
}

}  // namespace kavrel
