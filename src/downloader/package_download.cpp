#include "downloader/package_download.h"

#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "downloader/answer_limit.h"
#include "downloader/attempts.h"
#include "downloader/body_copy.h"
#include "downloader/network/body_stream.h"
#include "downloader/network/cancelled.h"
#include "downloader/network/request.h"
#include "downloader/probe_decision.h"
#include "downloader/progress_meter.h"
#include "downloader/range_match.h"
#include "downloader/segmented_transfer.h"
#include "support/ascii.h"
#include "support/format.h"

namespace kavrel {
namespace {

bool is_chunked(const HttpHeaders& headers) {
  const auto value = headers.find("Transfer-Encoding");
  if (!value) return false;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    if (equal_ignoring_ascii_case(trim(rest.substr(0, comma)), "chunked")) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// What a later attempt asks for when it continues a partial file under a validator: the rest of
// the file from `offset` on. Nothing when it starts over.
std::optional<RangeAsk> resume_ask(const DownloadState& state) {
  if (!state.validator || state.offset == 0) return std::nullopt;
  return RangeAsk{state.offset, std::nullopt, state.expected_total, state.validator};
}

// One attempt as a loop over named states: each step does its part and names the next one, so
// the probe, the plain or resuming request, the checks of its answer, and the body or the
// segments read as the sequence they are.
class Attempt {
 public:
  enum class Step {
    Probe,        // the first attempt's Range "bytes=0-0"
    Send,         // a request without Range, or a resume from the offset
    Accept,       // the answer's Content-Length and status decide what its body means
    ReadBody,     // the body into the cache file at the offset
    RunSegments,  // the first attempt's segmented transfer
    Done,
  };

  Attempt(const DownloadSetup& setup, DownloadState& state, AttemptTrace& trace)
      : setup_(setup), state_(state), trace_(trace) {}

  // Nothing on success.
  std::optional<DownloadFailure> run(Step first) {
    for (Step next = first; next != Step::Done;) {
      switch (next) {
        case Step::Probe: next = probe(); break;
        case Step::Send: next = send(); break;
        case Step::Accept: next = accept(); break;
        case Step::ReadBody: next = read_body(); break;
        case Step::RunSegments: next = run_segments(); break;
        case Step::Done: break;
      }
    }
    return std::move(failure_);
  }

 private:
  Step failed(DownloadFailure failure) {
    failure_ = std::move(failure);
    return Step::Done;
  }
  Step failed(FailureCode code, std::string message, bool retryable) {
    return failed(DownloadFailure::make(code, Error(std::move(message)), retryable));
  }
  // Restarts the state, then fails with `message` (retryable); a failing reset is the failure instead.
  Step restart_and_fail(FailureCode code, std::string message) {
    if (Status reset = state_.restart(); !reset)
      return failed(DownloadFailure::make(FailureCode::CacheFailed, reset.take_error(), false));
    return failed(code, std::move(message), true);
  }

  // A 200 is this attempt's full answer; a plan hands over to the segments; anything else is
  // closed here and followed by a request without Range.
  Step probe() {
    probed_ = true;
    RequestOutcome outcome = execute_request(setup_.agent, probe_ask().request(setup_.url), trace_, setup_.cancel);
    if (auto* failure = std::get_if<DownloadFailure>(&outcome)) return failed(std::move(*failure));
    Response& response = std::get<Response>(outcome);
    if (response.status == 200) {
      cause_ = WholeAnswerCause::RangesIgnored;
      response_ = std::move(response);
      return Step::Accept;
    }
    ProbeDecision decision = classify_probe(response);
    cause_ = decision.single_cause;
    plan_ = std::move(decision.plan);
    return plan_ ? Step::RunSegments : Step::Send;
  }

  Step send() {
    if (!probed_) resume_ = resume_ask(state_);
    const DownloadRequest request = resume_ ? resume_->request(setup_.url) : DownloadRequest{setup_.url};
    RequestOutcome outcome = execute_request(setup_.agent, request, trace_, setup_.cancel);
    if (auto* failure = std::get_if<DownloadFailure>(&outcome)) return failed(std::move(*failure));
    response_ = std::move(std::get<Response>(outcome));
    return Step::Accept;
  }

  // A body the platform's client cannot carry in one answer (Wine) is refused here, before any of
  // it is read.
  Step accept() {
    const Response& response = *response_;
    std::optional<std::uint64_t> content_length;
    if (const auto value = response.headers.find("Content-Length")) {
      content_length = parse_u64(*value);
      if (!content_length) return failed(FailureCode::BadContentLength, "下载响应长度无效", false);
    }
    // A 206 to a request without a range answers nothing that was asked.
    if (const RangeMatch match = match_range(resume_, response.status, response.headers); match.partial_content) {
      if (!match.answers()) return restart_and_fail(FailureCode::ResumeMismatch, "续传响应范围或文件标识不匹配，重新下载");
      const ContentRange& range = *match.range;
      if (auto refused = refuse_oversized_answer(range.end + 1 - state_.offset, setup_.answer_limit,
                                                 WholeAnswerCause::SingleConnection, range.total))
        return failed(DownloadFailure::make(FailureCode::AnswerTooLarge, std::move(*refused), false));
      state_.expected_total = range.total;
      state_.cache->expect_size(range.total);
      setup_.diagnostic(format("resume_offset={}", state_.offset));
      limit_ = range.end + 1;
      return Step::ReadBody;
    }
    switch (response.status) {
      case 200: {
        if (content_length) {
          if (auto refused = refuse_oversized_answer(*content_length, setup_.answer_limit, cause_, *content_length)) {
            state_.expected_total = content_length;
            return failed(DownloadFailure::make(FailureCode::AnswerTooLarge, std::move(*refused), false));
          }
        }
        if (state_.offset > 0) setup_.diagnostic("resume=restart reason=full_response");
        if (Status reset = state_.restart(); !reset)
          return failed(DownloadFailure::make(FailureCode::CacheFailed, reset.take_error(), false));
        state_.expected_total = content_length;
        if (content_length) state_.cache->expect_size(*content_length);
        state_.validator = read_validator(response.headers);
        limit_ = content_length;
        return Step::ReadBody;
      }
      case 416:
        if (state_.offset > 0) return restart_and_fail(FailureCode::ResumeExpired, "续传断点已失效，重新下载");
        break;
      default:
        break;
    }
    return failed(FailureCode::HttpStatus, format("请求下载地址失败：HTTP {}", response.status), false);
  }

  Step read_body() {
    const bool chunked = is_chunked(response_->headers);
    auto opened = open_body_stream(std::move(*response_), setup_.cancel);
    if (auto* failure = std::get_if<DownloadFailure>(&opened)) return failed(std::move(*failure));
    BodyStream& body = std::get<BodyStream>(opened);

    ProgressMeter meter(*setup_.clock, setup_.sink);
    meter.start(state_.expected_total, state_.offset);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::span<std::byte> buffer(state_.buffer.get(), BodyStream::kChunkSize);
    const std::uint64_t room = limit_ ? *limit_ - state_.offset : kMax - state_.offset;
    BodyCopy copy = copy_body(body, buffer, *state_.cache, room, [&](std::size_t n) {
      state_.offset += n;
      meter.advance(n);
    });
    switch (copy.end) {
      case BodyCopyEnd::ReadFailed: {
        const ErrorLink* io = copy.error->find_io();
        const bool retryable =
            io && (is_retryable_kind(*io->io_kind) || (chunked && *io->io_kind == IoErrorKind::InvalidInput));
        return failed(DownloadFailure::make(FailureCode::BodyRead, std::move(*copy.error).context("读取下载内容失败"), retryable));
      }
      case BodyCopyEnd::TooLong:
        if (copy.refused > kMax - state_.offset) return failed(FailureCode::PackageTooLarge, "下载包大小超出支持范围", false);
        return restart_and_fail(FailureCode::BodyTooLong, "下载响应超出声明范围，重新下载");
      case BodyCopyEnd::WriteFailed:
        return failed(DownloadFailure::make(FailureCode::CacheFailed, std::move(*copy.error).context("写入下载缓存失败"), false));
      case BodyCopyEnd::End:
      case BodyCopyEnd::Stopped:  // never asked to stop
        break;
    }
    // Without a length only the client tells where the body ends, and Wine's ends one near 4 GiB as if
    // it were complete.
    if (!limit_)
      if (auto cut = refuse_cut_answer(state_.offset, setup_.lengthless_limit, cause_))
        return failed(DownloadFailure::make(FailureCode::AnswerTooLarge, std::move(*cut), false));
    if ((limit_ && state_.offset != *limit_) || (state_.expected_total && state_.offset != *state_.expected_total))
      return failed(FailureCode::BodyLengthMismatch, "下载响应长度不匹配", true);
    if (Status flushed = state_.cache->flush(); !flushed)
      return failed(DownloadFailure::make(FailureCode::CacheFailed, flushed.take_error().context("刷新下载缓存失败"), false));
    return Step::Done;
  }

  Step run_segments() {
    if (auto refused = refuse_oversized_answer(largest_segment(*plan_), setup_.answer_limit,
                                               WholeAnswerCause::SegmentsTooLarge, plan_->total)) {
      state_.expected_total = plan_->total;
      return failed(DownloadFailure::make(FailureCode::AnswerTooLarge, std::move(*refused), false));
    }
    failure_ = run_segmented(*plan_, state_, setup_);
    return Step::Done;
  }

  const DownloadSetup& setup_;
  DownloadState& state_;
  AttemptTrace& trace_;
  bool probed_ = false;                     // this attempt began with the probe
  std::optional<Response> response_;        // the answer being accepted and read
  std::optional<RangeAsk> resume_;          // what the request asked for, when it resumed
  WholeAnswerCause cause_ = WholeAnswerCause::SingleConnection;  // why the package comes in one answer
  std::optional<SegmentPlan> plan_;         // from the probe
  std::optional<std::uint64_t> limit_;      // the exclusive end the body must reach
  std::optional<DownloadFailure> failure_;  // the attempt's end, unless it succeeded
};

}  // namespace

Status DownloadState::restart() {
  if (Status reset = cache->reset(); !reset) return reset;
  expected_total.reset();
  offset = 0;
  validator.reset();
  return success();
}

Result<std::uint64_t> download_to_cache(const DownloadSetup& setup, CacheFile& cache) {
  DownloadState state(cache);
  Status attempts = run_attempts(setup, [&](std::uint32_t number, AttemptTrace& trace) {
    // The probe happens once per download, in the first attempt.
    std::optional<DownloadFailure> failure =
        Attempt(setup, state, trace).run(number == 1 ? Attempt::Step::Probe : Attempt::Step::Send);
    trace.expected = state.expected_total;
    trace.downloaded = state.offset;
    return failure;
  });
  if (!attempts) return attempts.take_error();
  if (is_cancelled(setup.cancel)) return Error(kCancelledMessage);
  KAVREL_TRY_WRAP(cache.publish(), "发布下载缓存失败");
  cache.close();
  if (setup.sink) setup.sink(DownloadProgress{state.expected_total, state.offset, 0});
  return state.offset;
}

}  // namespace kavrel
