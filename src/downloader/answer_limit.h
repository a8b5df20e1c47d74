// How much one HTTP answer can carry through the platform's client, and the download refused up
// front when the package would have to come in a larger one. Wine's WinHTTP (measured with Wine 8)
// ends an answer after 2,147,483,647 bytes whatever its Content-Length says, as if it held the
// length in a signed 32-bit number, and the rest left on the connection breaks the next request on
// it (12152). An answer without a Content-Length (chunked) it ends as its count of bytes passes 32
// bits, again as if complete: at 4,294,967,296 bytes or up to a chunk before (16 KiB short, with
// 16 KiB chunks). Windows' WinHTTP carries 64-bit lengths and has no such limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kavrel {

inline constexpr std::uint64_t kWineAnswerLimit = 2147483647;
inline constexpr std::uint64_t kWineLengthlessEnd = 4294967296;
// A body without a length that ends this close to kWineLengthlessEnd, or past it, may have been cut
// off there: servers send chunks far smaller than this.
inline constexpr std::uint64_t kWineLengthlessSlack = 16u << 20;

// The largest body one answer can carry: kWineAnswerLimit under Wine, none elsewhere.
std::optional<std::uint64_t> client_answer_limit(bool under_wine);

// From where on a body without a declared length may have been cut off by the client:
// kWineLengthlessEnd - kWineLengthlessSlack under Wine, nowhere elsewhere.
std::optional<std::uint64_t> client_lengthless_limit(bool under_wine);

// Why the package has to come in one answer (or in answers of that size).
enum class WholeAnswerCause {
  RangesIgnored,     // the probe's Range was answered with the whole file (200)
  NoRangeAnswer,     // the probe got no Content-Range "bytes 0-0/total"
  NoStrongEtag,      // ranges, but no strong entity tag to split the file by
  SingleConnection,  // a later attempt, which goes over one connection
  SegmentsTooLarge,  // even the transfer's largest request, a piece or a segment, is above the limit
};

// A cause in the launcher's words (Chinese, in its refusal) and the host check's (English).
struct WholeAnswerCauseTexts {
  std::string_view zh, en;
};
WholeAnswerCauseTexts whole_answer_cause_texts(WholeAnswerCause cause);

// "5.0 GiB（5368709120 字节）"
std::string package_size_text(std::uint64_t bytes);

// The refusal of a body of `length` bytes through a client that carries at most `limit` in one
// answer; nothing when it fits or there is no limit. The message names the cause and the size.
std::optional<Error> refuse_oversized_answer(std::uint64_t length, std::optional<std::uint64_t> limit,
                                             WholeAnswerCause cause, std::uint64_t package_size);

// The refusal of an answer without a declared length that ended after `received` bytes, at or past
// `limit` (client_lengthless_limit): it may have been cut off, and there is no length to tell.
// Nothing when it ended before or there is no limit.
std::optional<Error> refuse_cut_answer(std::uint64_t received, std::optional<std::uint64_t> limit,
                                       WholeAnswerCause cause);

}  // namespace kavrel
