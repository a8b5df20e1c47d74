/*
 * Turns one RangeAsk into request headers and judges the answer's headers against the same ask.
 * The range and the announced length are judged apart, so a caller can use the range even when the
 * length does not fit.
 */
#include "downloader/range_match.h"

#include <utility>

#include "support/format.h"

namespace kavrel {

std::string RangeAsk::range_header() const {
  return last ? format("bytes={}-{}", first, *last) : format("bytes={}-", first);
}

std::optional<std::string> RangeAsk::if_range_header() const {
  if (!if_range) return std::nullopt;
  return if_range->value;
}

DownloadRequest RangeAsk::request(std::string url) const {
  return DownloadRequest{std::move(url), range_header(), if_range_header()};
}

RangeMatch match_range(const RangeAsk& asked, const HttpHeaders& headers) {
  RangeMatch match;
  const auto value = headers.find("Content-Range");
  const std::optional<ContentRange> range = value ? parse_content_range(*value) : std::nullopt;
  if (!range || range->start != asked.first) return match;
  // Without a last byte an early end passes: "bytes=100-" accepts 100-199 of 500.
  if (asked.last && range->end != *asked.last) return match;
  if (asked.total && range->total != *asked.total) return match;
  if (asked.if_range) {
    const auto named = headers.find(asked.if_range->name);
    if (named && *named != asked.if_range->value) return match;
  }
  match.range = range;
  const auto length = headers.find("Content-Length");
  const std::optional<std::uint64_t> n = length ? parse_u64(*length) : std::nullopt;
  // The end is inclusive, hence the + 1: 100-199 needs a Content-Length of 100. One that does not
  // parse fails.
  match.length_fits = !length || (n && *n == range->end - range->start + 1);
  return match;
}

}  // namespace kavrel
