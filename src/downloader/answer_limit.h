// How much one HTTP answer can carry through the platform's client, and the download refused up
// front when the package would have to come in a larger one. Wine's WinHTTP (measured with Wine 8)
// ends an answer after 2,147,483,647 bytes whatever its Content-Length says, as if it held the
// length in a signed 32-bit number, and the rest left on the connection breaks the next request on
// it (12152). Windows' WinHTTP carries 64-bit lengths and has no such limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/error.h"

namespace kavrel {

inline constexpr std::uint64_t kWineAnswerLimit = 2147483647;

// The largest body one answer can carry: kWineAnswerLimit under Wine, none elsewhere.
std::optional<std::uint64_t> client_answer_limit(bool under_wine);

// Why the package has to come in one answer (or in answers of that size).
enum class WholeAnswerCause {
  RangesIgnored,     // the probe's Range was answered with the whole file (200)
  NoRangeAnswer,     // the probe got no Content-Range "bytes 0-0/total"
  NoStrongEtag,      // ranges, but no strong entity tag to split the file by
  SingleConnection,  // a later attempt, which goes over one connection
  SegmentsTooLarge,  // even the largest number of segments leaves each above the limit
};

// "5.0 GiB（5368709120 字节）"
std::string package_size_text(std::uint64_t bytes);

// The refusal of a body of `length` bytes through a client that carries at most `limit` in one
// answer; nothing when it fits or there is no limit. The message names the cause and the size.
std::optional<Error> refuse_oversized_answer(std::uint64_t length, std::optional<std::uint64_t> limit,
                                             WholeAnswerCause cause, std::uint64_t package_size);

}  // namespace kavrel
