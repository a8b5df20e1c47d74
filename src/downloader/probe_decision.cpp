#include "downloader/probe_decision.h"

#include <algorithm>

namespace kavrel {

ProbeDecision classify_probe(const Response& response) {
  ProbeDecision decision;
  const auto value = response.headers.find("Content-Range");
  const auto range = value ? parse_content_range(*value) : std::nullopt;
  if (!range || range->start != 0 || range->end != 0) return decision;
  decision.total = range->total;
  decision.validator = read_validator(response.headers);
  if (!decision.validator) return decision;
  decision.parts = static_cast<std::uint32_t>(std::min<std::uint64_t>(range->total / kSegmentUnit, kMaxParts));
  if (response.status == 206 && decision.parts >= 2 && decision.validator->name == "ETag")
    decision.plan = SegmentPlan{range->total, response.url, decision.validator->value, decision.parts};
  return decision;
}

}  // namespace kavrel
