#include "downloader/answer_decision.h"

#include <string>
#include <string_view>
#include <utility>

#include "support/ascii.h"

namespace kavrel {
namespace {

// Transfer-Encoding is a list of codings in the order they were applied; the body comes in chunks
// when the last of them is "chunked". Any other last coding leaves its end to the close.
bool is_chunked(const HttpHeaders& headers) {
  const auto value = headers.find("Transfer-Encoding");
  if (!value) return false;
  std::string_view last = *value;
  if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  return equal_ignoring_ascii_case(trim(last), "chunked");
}

// A refusal that restarts the transfer is worth another attempt; no other is.
void refuse(AnswerVerdict& verdict, FailureCode code, Error error, bool restart_first) {
  verdict.take = AnswerTake::Refused;
  verdict.refusal = DownloadFailure::make(code, std::move(error), restart_first);
  verdict.restart_first = restart_first;
}

// With the code's own message.
void refuse(AnswerVerdict& verdict, FailureCode code, bool restart_first = false) {
  refuse(verdict, code, Error(failure_message(code)), restart_first);
}

}  // namespace

AnswerVerdict judge_answer(const AnswerAsk& ask, const Response& response, std::optional<std::uint64_t> answer_limit) {
  AnswerVerdict verdict;
  verdict.chunked = is_chunked(response.headers);
  if (const auto value = response.headers.find("Content-Length")) {
    verdict.length = parse_u64(*value);
    if (!verdict.length) {
      refuse(verdict, FailureCode::BadContentLength);
      return verdict;
    }
  }
  // A 206 to a request without a range answers nothing that was asked.
  if (const RangeMatch match = match_range(ask.resume, response.status, response.headers); match.partial_content) {
    if (!match.answers()) {
      refuse(verdict, FailureCode::ResumeMismatch, true);
      return verdict;
    }
    const ContentRange& range = *match.range;
    if (auto refused = refuse_oversized_answer(range.end + 1 - ask.offset, answer_limit,
                                               WholeAnswerCause::SingleConnection, range.total)) {
      refuse(verdict, FailureCode::AnswerTooLarge, std::move(*refused), false);
      return verdict;
    }
    verdict.take = AnswerTake::Rest;
    verdict.total = range.total;
    verdict.end = range.end + 1;
    return verdict;
  }
  switch (response.status) {
    case 200:
      verdict.total = verdict.length;
      if (verdict.length) {
        if (auto refused = refuse_oversized_answer(*verdict.length, answer_limit, ask.cause, *verdict.length)) {
          refuse(verdict, FailureCode::AnswerTooLarge, std::move(*refused), false);
          return verdict;
        }
      }
      verdict.take = AnswerTake::Whole;
      verdict.end = verdict.length;
      verdict.validator = read_validator(response.headers);
      return verdict;
    case 416:
      if (ask.offset > 0) {
        refuse(verdict, FailureCode::ResumeExpired, true);
        return verdict;
      }
      break;
    default:
      break;
  }
  refuse(verdict, FailureCode::HttpStatus, Error(failure_message(FailureCode::HttpStatus, response.status)), false);
  return verdict;
}

}  // namespace kavrel
