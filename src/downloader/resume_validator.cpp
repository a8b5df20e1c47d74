/*
 * Picks the header that identifies the remote file and parses Content-Range values. An entity tag
 * is preferred, and the date serves only when no strong tag is found. Input that does not parse
 * yields nullopt, not an error.
 */
#include "downloader/resume_validator.h"

#include "downloader/network/http_date.h"

namespace kavrel {
namespace {

// ResumeValidator holds its name as a view, so it points at these constants, which outlive the
// headers it was read from.
constexpr std::string_view kETag = "ETag";
constexpr std::string_view kLastModified = "Last-Modified";

// A double quote, then anything but a double quote, then a closing double quote; "W/" tags are weak.
bool is_strong_entity_tag(std::string_view value) {
  // The size check comes first: a lone quote would pass as both front and back, and size() - 2
  // would wrap.
  return value.size() >= 2 && value.front() == '"' && value.back() == '"' &&
         value.substr(1, value.size() - 2).find('"') == std::string_view::npos;
}

}  // namespace

std::optional<ResumeValidator> read_validator(const HttpHeaders& headers) {
  if (const std::optional<std::string_view> etag = headers.find(kETag); etag && is_strong_entity_tag(*etag))
    return ResumeValidator{kETag, std::string(*etag)};
  if (const std::optional<std::string_view> modified = headers.find(kLastModified);
      modified && parse_rfc2822_date(*modified))
    return ResumeValidator{kLastModified, std::string(*modified)};
  return std::nullopt;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kPrefix = "bytes ";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  value.remove_prefix(kPrefix.size());

  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = value.substr(0, slash);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;

  const std::optional<std::uint64_t> start = parse_u64(range.substr(0, dash));
  const std::optional<std::uint64_t> end = parse_u64(range.substr(dash + 1));
  const std::optional<std::uint64_t> total = parse_u64(value.substr(slash + 1));
  // With end below total, end - start + 1 can neither wrap nor be zero: 0-0/1 passes, 0-1/1 does
  // not.
  if (!start || !end || !total || *start > *end || *end >= *total) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

}  // namespace kavrel
