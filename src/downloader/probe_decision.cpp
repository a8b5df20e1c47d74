#include "downloader/probe_decision.h"

#include <algorithm>

namespace kavrel {

ProbeDecision classify_probe(const Response& response) {
  ProbeDecision decision;
  // Any status may tell the total; the probe's body is dropped unread, so its length is not judged.
  const RangeMatch match = match_range(probe_ask(), response.status, response.headers);
  decision.partial_content = match.partial_content;
  const std::optional<ContentRange>& range = match.range;
  if (!range) return decision;
  decision.total = range->total;
  decision.validator = read_validator(response.headers);
  decision.single_cause = WholeAnswerCause::NoStrongEtag;
  if (!decision.validator) return decision;
  decision.parts = static_cast<std::uint32_t>(std::min<std::uint64_t>(range->total / kSegmentUnit, kMaxParts));
  if (decision.validator->name != "ETag") return decision;
  if (!decision.partial_content) {
    decision.single_cause = WholeAnswerCause::NoRangeAnswer;
    return decision;
  }
  decision.single_cause = WholeAnswerCause::SingleConnection;  // a package under kSegmentedMinimum
  if (decision.parts >= kMinParts)
    decision.plan = SegmentPlan{range->total, response.url, decision.validator->value, decision.parts};
  return decision;
}

std::uint64_t largest_request(const SegmentPlan& plan, std::optional<std::uint64_t> min_piece_size) {
  if (min_piece_size) return std::min(ordered_piece_size(plan.total, plan.parts, *min_piece_size), plan.total);
  return plan.total - (plan.parts - 1) * (plan.total / plan.parts);
}

}  // namespace kavrel
