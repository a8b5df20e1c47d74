// The requests of the publisher's host check, made exactly as the launcher makes them (through
// execute_request and the body stream): the probe with Range "bytes=0-0", a range in the middle of
// the file with If-Range to see ranges really honoured and the validator stable, and a plain GET
// as the single-connection transfer sends it. What each answered is kept without judgement; the
// report (host_report.h) judges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/network/http_client.h"
#include "downloader/network/http_headers.h"
#include "downloader/network/request.h"
#include "downloader/network/transport_records.h"
#include "downloader/probe_decision.h"
#include "downloader/range_match.h"
#include "downloader/resume_validator.h"
#include "support/cancel_flag.h"
#include "support/error.h"

namespace kavrel {

// One request as the launcher would have seen it.
struct RequestFindings {
  std::optional<std::string> range;
  std::optional<std::string> if_range;
  std::vector<std::string> origins;   // every hop, redirects included
  std::optional<std::uint16_t> status;  // of the last response
  std::optional<DownloadFailure> failure;  // absent: a response came back
  std::string final_url;  // the URL the response was fetched from
  HttpHeaders headers;
  std::uint64_t body_bytes = 0;      // read from the start of the body before dropping it
  bool body_ended = false;           // the body ended within what was read
  std::optional<Error> body_error;   // a read (or the body thread's start) failed
};

struct HostFindings {
  std::string url;
  RequestFindings probe;
  std::optional<ProbeDecision> decision;       // for a probe response other than 200
  std::optional<RequestFindings> range_check;  // the last byte, after a probe with a total
  std::optional<RequestFindings> plain;        // absent when the probe itself was a 200
};

// The answer as the findings keep it, without its body: what classify_probe and judge_answer
// decide by (its status, URL and headers).
Response response_head(const RequestFindings& request);

// The range check's request: the last byte of a file of `total` bytes, with If-Range set to the
// probe's validator. Its answer is judged as a segment's and a resume's are.
RangeAsk last_byte_ask(std::uint64_t total, const std::optional<ResumeValidator>& validator);

// How much of a body is read before it is dropped.
inline constexpr std::uint64_t kBodySampleBytes = 65536;

// Sends the requests in order: the probe; when it was answered with a total, the last byte with
// If-Range set to the probe's validator (to the URL that answered, as segments do); and, unless
// the probe was a 200, a GET without Range of the configured URL. A probe that fails ends it.
HostFindings probe_host(const SharedDownloadAgent& agent, std::string_view url, const CancelFlag& cancel);

}  // namespace kavrel
