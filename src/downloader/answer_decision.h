// What the single connection makes of the head of the answer it is about to read: the whole file,
// the rest of a partial one, or a refusal, decided before any of the body is read. The download
// engine's accept step and the publisher's host check (src/check) decide by this one rule.
#pragma once

#include <cstdint>
#include <optional>

#include "downloader/answer_limit.h"
#include "downloader/network/http_headers.h"
#include "downloader/network/request.h"
#include "downloader/range_match.h"
#include "downloader/resume_validator.h"

namespace kavrel {

// What the request of the single connection asked for.
struct AnswerAsk {
  std::optional<RangeAsk> resume;  // the rest of a partial file; absent: a request without Range
  std::uint64_t offset = 0;        // bytes of the current transfer already in the cache
  WholeAnswerCause cause = WholeAnswerCause::SingleConnection;  // why the package comes in one answer
};

enum class AnswerTake {
  Whole,    // a 200: the file from byte 0, the cache emptied first
  Rest,     // a 206 that continues the cache at the ask's offset
  Refused,  // nothing of the body is read
};

struct AnswerVerdict {
  AnswerTake take = AnswerTake::Refused;
  // Refused: why. BadContentLength, AnswerTooLarge, ResumeMismatch (a 206 that is not the rest
  // asked for, or to a request without Range), ResumeExpired (416 past byte 0), HttpStatus.
  std::optional<DownloadFailure> refusal;
  bool restart_first = false;  // Refused: the cache is emptied before the (retryable) failure
  std::optional<std::uint64_t> length;  // the Content-Length, when there is one and it parses
  // The package's size as this answer establishes it: a 200's length (refused over the limit too),
  // the total of the rest taken. Absent otherwise: a 206 refused keeps what was known before.
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> end;           // Whole, Rest: the exclusive end the body must reach
  std::optional<ResumeValidator> validator;   // Whole: what a later attempt resumes under
  bool chunked = false;  // the last of the Transfer-Encoding's codings is "chunked"
};

// The Content-Length first (one that does not parse is refused, whatever the status), then the
// status: a 200 of at most `answer_limit` bytes is the whole file; a 206 must be match_range's answer
// to the resume, and at most `answer_limit` long; a 416 to a transfer past byte 0 restarts it; any
// other status is refused. `answer_limit`: the most one answer carries (client_answer_limit).
AnswerVerdict judge_answer(const AnswerAsk& ask, const Response& response, std::optional<std::uint64_t> answer_limit);

}  // namespace kavrel
