/*
 * Looks up an entry's reused file and words the plan's summary.
 */
#include "installer/reuse_plan.h"

#include <algorithm>

#include "support/format.h"

namespace kavrel {

const ReusedFile* ReusePlan::find(std::size_t entry) const {
  // Binary search, so `reused` must stay in ascending entry order: with entries 2 and 5, asking
  // for 3 lands on 5 and gives null.
  const auto found = std::lower_bound(reused.begin(), reused.end(), entry,
                                      [](const ReusedFile& file, std::size_t e) { return file.entry < e; });
  return found != reused.end() && found->entry == entry ? &*found : nullptr;
}

std::string repair_summary(const ReusePlan& plan) {
  return format("repair=entries reused={} fetched={} bytes={}", plan.reused.size(), plan.fetched_records.size(),
                total_bytes(plan.fetched_records));
}

}  // namespace kavrel
