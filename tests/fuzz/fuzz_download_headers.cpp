// Content-Range, parse_u64 and read_validator on arbitrary bytes. The input is used whole as a
// Content-Range value and as a number, and read as header lines "name:value" split at "\n".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloader/network/http_date.h"
#include "downloader/resume_validator.h"

namespace {

using kavrel::HttpHeaders;

// Aborts rather than using assert, so the checks also hold in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void check_number(std::string_view text) {
  const std::optional<std::uint64_t> value = kavrel::parse_u64(text);
  if (!all_digits(text)) {
    // Only a "+" before digits is allowed besides digits.
    if (value) check(text.size() >= 2 && text[0] == '+' && all_digits(text.substr(1)));
    return;
  }
  // Drops leading zeros but keeps the last digit: "007" becomes "7", and "000", where the search
  // finds nothing, is cut at size - 1 and becomes "0".
  std::string_view significant = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
  constexpr std::string_view kMax = "18446744073709551615";
  // Strings of digits with equal length compare as text in the same order as their numbers, so the
  // limit is tested without any arithmetic that could overflow: "18446744073709551616" has the
  // same 20 digits but sorts after the maximum.
  const bool fits = significant.size() < kMax.size() || (significant.size() == kMax.size() && significant <= kMax);
  check(value.has_value() == fits);
  if (value) {
    check(std::to_string(*value) == significant);
    check(kavrel::parse_u64("+" + std::string(text)) == value);
  }
}

void check_content_range(std::string_view text) {
  const std::optional<kavrel::ContentRange> range = kavrel::parse_content_range(text);
  if (!range) return;
  check(range->start <= range->end && range->end < range->total);
  check(text.starts_with("bytes "));
  // Written back from the three numbers, the range has to parse again to the same values.
  const std::string canonical = "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" +
                                std::to_string(range->total);
  const std::optional<kavrel::ContentRange> again = kavrel::parse_content_range(canonical);
  check(again && again->start == range->start && again->end == range->end && again->total == range->total);
}

void check_validator(std::string_view text) {
  HttpHeaders headers;
  std::size_t line_start = 0;
  // The bound includes size() so that an empty last line is visited too. For "a:b\n" the second
  // pass starts at 4, finds an empty line, and moves to 5, which ends the loop.
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    // Only the first colon splits, so a value may hold more of them; whatever follows it, a space
    // or "\r" included, is passed on as it stands. Lines without a colon are skipped.
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      headers.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    line_start = line_end + 1;
  }

  const std::optional<kavrel::ResumeValidator> validator = kavrel::read_validator(headers);
  const std::optional<std::string_view> etag = headers.find("ETag");
  // The expected answer is worked out here independently of read_validator. The size test keeps a
  // lone quote from counting as both ends, and a weak tag such as W/"x" fails because it starts
  // with W.
  const bool strong = etag && etag->size() >= 2 && etag->front() == '"' && etag->back() == '"' &&
                      etag->substr(1, etag->size() - 2).find('"') == std::string_view::npos;
  if (strong) {
    check(validator && validator->name == "ETag" && validator->value == *etag);
    return;
  }
  const std::optional<std::string_view> modified = headers.find("Last-Modified");
  const bool dated = modified && kavrel::parse_rfc2822_date(*modified).has_value();
  // Without a strong ETag the date decides in both directions: a parseable one must give a
  // validator, and a missing or unreadable one must give none.
  check(validator.has_value() == dated);
  if (validator) check(validator->name == "Last-Modified" && validator->value == *modified);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_number(text);
  check_content_range(text);
  check_validator(text);
  return 0;
}
