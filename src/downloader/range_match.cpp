#include "downloader/range_match.h"

#include <utility>

#include "support/format.h"

namespace kavrel {
namespace {

// What the status alone says: a 206 is the one answer that carries a range.
RangeMatch by_status(std::uint16_t status) {
  RangeMatch match;
  match.partial_content = status == 206;
  return match;
}

}  // namespace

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

RangeMatch match_range(const RangeAsk& asked, std::uint16_t status, const HttpHeaders& headers) {
  RangeMatch match = by_status(status);
  const auto value = headers.find("Content-Range");
  const std::optional<ContentRange> range = value ? parse_content_range(*value) : std::nullopt;
  if (!range || range->start != asked.first) return match;
  if (asked.last && range->end != *asked.last) return match;
  if (asked.total && range->total != *asked.total) return match;
  if (asked.if_range) {
    const auto named = headers.find(asked.if_range->name);
    if (named && *named != asked.if_range->value) return match;
  }
  match.range = range;
  const auto length = headers.find("Content-Length");
  const std::optional<std::uint64_t> n = length ? parse_u64(*length) : std::nullopt;
  match.length_fits = !length || (n && *n == range->end - range->start + 1);
  return match;
}

RangeMatch match_range(const std::optional<RangeAsk>& asked, std::uint16_t status, const HttpHeaders& headers) {
  return asked ? match_range(*asked, status, headers) : by_status(status);
}

}  // namespace kavrel
