// Whether an answer carries the bytes a range request asked for, of the same file. The probe, the
// resume, the segments and the publisher's host check all ask and judge through this one rule, so
// the check cannot drift from the launcher it reports on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "downloader/network/http_headers.h"
#include "downloader/network/request.h"
#include "downloader/resume_validator.h"

namespace kavrel {

// What one range request asks for.
struct RangeAsk {
  std::uint64_t first = 0;
  // The last byte asked for; absent: from `first` on, where a server may end the answer early (the
  // next attempt then asks for the rest).
  std::optional<std::uint64_t> last;
  std::optional<std::uint64_t> total;  // the file's length as known before; absent: any
  // Sent as If-Range: the answer's header of this name must be absent or equal to its value.
  std::optional<ResumeValidator> if_range;

  std::string range_header() const;                    // "bytes=FIRST-LAST" or "bytes=FIRST-"
  std::optional<std::string> if_range_header() const;  // the validator's value, quotes included
  DownloadRequest request(std::string url) const;      // of `url`, with both
};

// What an answer's status and headers say to one ask.
struct RangeMatch {
  // The status is 206, the one that carries a range; any other is a refusal of the range (a 200
  // brings the whole file) whatever its headers say.
  bool partial_content = false;
  // The answer's Content-Range, when it parses, covers what was asked of a file of the known total,
  // and the If-Range validator's header is absent or equal. Read under any status: a refusal may
  // still tell the file's length.
  std::optional<ContentRange> range;
  // No Content-Length, or one that parses and is the length of that range.
  bool length_fits = false;

  // A 206 of the bytes asked for, of the same file, and no more or fewer announced.
  bool answers() const { return partial_content && range.has_value() && length_fits; }
};

RangeMatch match_range(const RangeAsk& asked, std::uint16_t status, const HttpHeaders& headers);
// Without an ask (a request without Range) nothing can be answered, and a 206 is still told.
RangeMatch match_range(const std::optional<RangeAsk>& asked, std::uint16_t status, const HttpHeaders& headers);

}  // namespace kavrel
