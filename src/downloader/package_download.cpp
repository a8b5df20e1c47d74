#include "downloader/package_download.h"

#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "downloader/answer_decision.h"
#include "downloader/answer_limit.h"
#include "downloader/attempts.h"
#include "downloader/body_copy.h"
#include "downloader/download_state.h"
#include "downloader/network/body_stream.h"
#include "downloader/network/cancelled.h"
#include "downloader/network/request.h"
#include "downloader/package_end_check.h"
#include "downloader/probe_decision.h"
#include "downloader/progress_meter.h"
#include "downloader/range_match.h"
#include "downloader/segmented_transfer.h"
#include "support/format.h"

namespace kavrel {
namespace {

// What a later attempt asks for when it continues a partial file under a validator: the rest of
// the file from `offset` on. Nothing when it starts over.
std::optional<RangeAsk> resume_ask(const DownloadState& state) {
  if (!state.validator || state.offset == 0) return std::nullopt;
  return RangeAsk{state.offset, std::nullopt, state.expected_total, state.validator};
}

// Why a package that comes in one answer cannot be repaired by its entries.
std::string_view repair_refusal(WholeAnswerCause cause) {
  switch (cause) {
    case WholeAnswerCause::RangesIgnored:
    case WholeAnswerCause::NoRangeAnswer: return "no_ranges";
    case WholeAnswerCause::NoStrongEtag: return "weak_validator";
    case WholeAnswerCause::SingleConnection: return "small_package";
    case WholeAnswerCause::SegmentsTooLarge: return "too_large";
  }
  return "no_ranges";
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
  Step failed(FailureCode code, bool retryable) {  // with the code's own message
    return failed(DownloadFailure::make(code, Error(failure_message(code)), retryable));
  }
  // Restarts the state; false when the reset failed, which is then the attempt's failure.
  bool restarted() {
    if (Status reset = state_.restart(); !reset) {
      failed(DownloadFailure::make(FailureCode::CacheFailed, reset.take_error(), false));
      return false;
    }
    return true;
  }
  // Restarts the state, then fails with `failure`; a failing reset is the failure instead.
  Step restart_and_fail(DownloadFailure failure) {
    return restarted() ? failed(std::move(failure)) : Step::Done;
  }
  Step restart_and_fail(FailureCode code) {
    return restart_and_fail(DownloadFailure::make(code, Error(failure_message(code)), true));
  }

  // A 200 is this attempt's full answer; a plan hands over to the segments; anything else is
  // closed here and followed by a request without Range.
  Step probe() {
    probed_ = true;
    RequestOutcome outcome = execute_request(setup_.agent, probe_ask().request(setup_.url), trace_, setup_.cancel);
    if (auto* failure = std::get_if<DownloadFailure>(&outcome)) return failed(std::move(*failure));
    Response& response = std::get<Response>(outcome);
    if (response.status == 200) {
      setup_.decline_repair("no_ranges");
      cause_ = WholeAnswerCause::RangesIgnored;
      response_ = std::move(response);
      return Step::Accept;
    }
    ProbeDecision decision = classify_probe(response);
    cause_ = decision.single_cause;
    probed_total_ = decision.total;
    plan_ = std::move(decision.plan);
    if (!plan_) setup_.decline_repair(repair_refusal(cause_));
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

  // The answer's head decides what its body means (judge_answer); a body the platform's client
  // cannot carry in one answer (Wine) is refused here, before any of it is read.
  Step accept() {
    AnswerVerdict verdict = judge_answer(AnswerAsk{resume_, state_.offset, cause_}, *response_, setup_.answer_limit);
    chunked_ = verdict.chunked;
    switch (verdict.take) {
      case AnswerTake::Refused:
        if (verdict.total) state_.expected_total = verdict.total;
        if (verdict.restart_first) return restart_and_fail(std::move(*verdict.refusal));
        return failed(std::move(*verdict.refusal));
      case AnswerTake::Whole:
        if (state_.offset > 0) setup_.diagnostic("resume=restart reason=full_response");
        if (!restarted()) return Step::Done;
        state_.validator = std::move(verdict.validator);
        break;
      case AnswerTake::Rest:
        break;
    }
    state_.expected_total = verdict.total;
    if (verdict.total) state_.cache->expect_size(*verdict.total);
    if (verdict.take == AnswerTake::Rest) setup_.diagnostic(format("resume_offset={}", state_.offset));
    limit_ = verdict.end;
    return Step::ReadBody;
  }

  Step read_body() {
    auto opened = open_body_stream(std::move(*response_), setup_.cancel);
    if (auto* failure = std::get_if<DownloadFailure>(&opened)) return failed(std::move(*failure));
    BodyStream& body = std::get<BodyStream>(opened);

    ProgressMeter meter(*setup_.clock, setup_.sink);
    meter.start(state_.expected_total, state_.offset);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::span<std::byte> buffer(state_.buffer.get(), BodyStream::kChunkSize);
    const std::uint64_t room = limit_ ? *limit_ - state_.offset : kMax - state_.offset;
    const BodySink to_cache = [&](std::span<const std::byte> bytes) -> Status {
      KAVREL_TRY(state_.cache->write(bytes));
      state_.offset += bytes.size();
      meter.advance(bytes.size());
      return success();
    };
    BodyCopy copy = copy_body(body, buffer, to_cache, BodyLimit{room});
    switch (copy.end) {
      case BodyCopyEnd::ReadFailed: {
        const ErrorLink* io = copy.error->find_io();
        const bool retryable =
            io && (is_retryable_kind(*io->io_kind) || (chunked_ && *io->io_kind == IoErrorKind::InvalidInput));
        return failed(DownloadFailure::make(FailureCode::BodyRead, std::move(*copy.error).context(failure_message(FailureCode::BodyRead)), retryable));
      }
      case BodyCopyEnd::TooLong:
        if (copy.refused > kMax - state_.offset) return failed(FailureCode::PackageTooLarge, false);
        return restart_and_fail(FailureCode::BodyTooLong);
      case BodyCopyEnd::WriteFailed:
        return failed(DownloadFailure::make(FailureCode::CacheFailed, std::move(*copy.error).context("写入下载缓存失败"), false));
      case BodyCopyEnd::End:
      case BodyCopyEnd::Stopped:  // never asked to stop
      case BodyCopyEnd::Enough:   // nor for fewer bytes
        break;
    }
    // Without a length only the client tells where the body ends: Wine's ends one near 4 GiB as if it
    // were complete, and one cut short anywhere else, too.
    if (!limit_) {
      if (auto cut = refuse_cut_answer(state_.offset, setup_.lengthless_limit, cause_))
        return failed(DownloadFailure::make(FailureCode::AnswerTooLarge, std::move(*cut), false));
      if (auto cut = lengthless_cut()) return failed(std::move(*cut));
    }
    if ((limit_ && state_.offset != *limit_) || (state_.expected_total && state_.offset != *state_.expected_total))
      return failed(FailureCode::BodyLengthMismatch, true);
    if (Status flushed = state_.cache->flush(); !flushed)
      return failed(DownloadFailure::make(FailureCode::CacheFailed, flushed.take_error().context("刷新下载缓存失败"), false));
    return Step::Done;
  }

  // A body without a length is the package only if it ends as a package ends, or if it is as long as
  // the probe said; otherwise it is a cut, retried like a short body (and resumed under a validator).
  // Nothing when it is whole.
  std::optional<DownloadFailure> lengthless_cut() {
    if (probed_total_ == state_.offset) return std::nullopt;
    Result<std::unique_ptr<CacheReader>> reader = state_.cache->open_reader();
    if (!reader) return DownloadFailure::make(FailureCode::CacheFailed, reader.take_error(), false);
    Result<bool> whole = ends_as_package(**reader, state_.offset);
    if (!whole) return DownloadFailure::make(FailureCode::CacheFailed, whole.take_error().context("读取下载缓存末尾失败"), false);
    if (*whole) return std::nullopt;
    return DownloadFailure::make(FailureCode::BodyCut, Error(failure_message(FailureCode::BodyCut)), true);
  }

  Step run_segments() {
    if (auto refused = refuse_oversized_answer(largest_request(*plan_, setup_.min_piece_size), setup_.answer_limit,
                                               WholeAnswerCause::SegmentsTooLarge, plan_->total)) {
      state_.expected_total = plan_->total;
      return failed(DownloadFailure::make(FailureCode::AnswerTooLarge, std::move(*refused), false));
    }
    failure_ = run_segmented(*plan_, state_, setup_, trace_);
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
  std::optional<std::uint64_t> probed_total_;  // the package's size as the probe's Content-Range named it
  std::optional<std::uint64_t> limit_;      // the exclusive end the body must reach
  bool chunked_ = false;                    // the body comes in chunks
  std::optional<DownloadFailure> failure_;  // the attempt's end, unless it succeeded
};

}  // namespace

Result<std::uint64_t> download_to_cache(const DownloadSetup& setup, CacheFile& cache) {
  DownloadState state(cache);
  Status attempts = run_attempts(setup, [&](std::uint32_t number, AttemptTrace& trace) {
    // A later attempt goes over one connection from where the file stands.
    if (number > 1) setup.decline_repair("retry");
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
  return state.file_size.value_or(state.offset);
}

}  // namespace kavrel
