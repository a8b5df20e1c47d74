// What the answer to the first attempt's probe (Range "bytes=0-0") tells about the package: its
// length, what identifies it, and whether the segmented transfer applies. The download engine and
// the publisher's host check (src/check) decide by this one rule.
#pragma once

#include <cstdint>
#include <optional>

#include "downloader/answer_limit.h"
#include "downloader/network/request.h"
#include "downloader/range_match.h"
#include "downloader/resume_validator.h"
#include "downloader/segmented_transfer.h"

namespace kavrel {

inline constexpr std::uint64_t kSegmentUnit = 1048576;  // one part per MiB
inline constexpr std::uint32_t kMinParts = 2;
inline constexpr std::uint32_t kMaxParts = 4;
// The smallest package that comes in segments; a smaller one always comes over one connection.
inline constexpr std::uint64_t kSegmentedMinimum = kMinParts * kSegmentUnit;

struct ProbeDecision {
  bool partial_content = false;  // the probe was answered with a 206 (RangeMatch)
  // From a Content-Range "bytes 0-0/TOTAL"; absent when there is none that parses with that range.
  std::optional<std::uint64_t> total;
  std::optional<ResumeValidator> validator;  // read only when `total` is known
  std::uint32_t parts = 0;                   // total / 1 MiB, at most 4; 0 without a validator
  std::optional<SegmentPlan> plan;           // a 206 with at least kMinParts parts and a strong entity tag
  // Without a plan: why the package comes in one answer to a request without Range.
  WholeAnswerCause single_cause = WholeAnswerCause::NoRangeAnswer;
};

// The probe's first byte, of a file of any length, without If-Range.
inline RangeAsk probe_ask() { return RangeAsk{0, 0, std::nullopt, std::nullopt}; }

// The decision for a probe response other than 200 (a 200 is the attempt's full response).
ProbeDecision classify_probe(const Response& response);

// The longest answer a segmented transfer of `plan` asks for: in pieces of at least
// `min_piece_size` (DownloadSetup::min_piece_size), one whole piece, the file's last one, which is
// asked for first; without, the last of the equal segments.
std::uint64_t largest_request(const SegmentPlan& plan, std::optional<std::uint64_t> min_piece_size);

}  // namespace kavrel
