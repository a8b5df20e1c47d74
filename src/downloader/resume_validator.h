// What identifies the remote file across attempts of one run, and the Content-Range of a 206 answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/network/http_headers.h"
#include "support/decimal.h"

namespace kavrel {

struct ResumeValidator {
  std::string_view name;  // the header it came from: "ETag" or "Last-Modified"
  std::string value;      // the header value exactly as received, quotes included for an entity tag
};

// The byte range of a 206 response; parsing guarantees start <= end < total.
struct ContentRange {
  std::uint64_t start = 0, end = 0, total = 0;
};

// A strong entity tag from "ETag", or else a "Last-Modified" that parses as an RFC 2822 date-time.
std::optional<ResumeValidator> read_validator(const HttpHeaders& headers);

// "bytes START-END/TOTAL", each number as parse_u64 reads it; the "*" forms give nothing.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace kavrel
