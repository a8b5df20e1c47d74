#include "package/prefix_ranges.h"

#include <algorithm>
#include <iterator>

namespace kavrel {

void PrefixRanges::add(std::uint64_t start, std::uint64_t end) {
  if (end <= start || end <= prefix_) return;
  start = std::max(start, prefix_);
  // Take in every range that overlaps or touches [start, end).
  auto it = after_prefix_.upper_bound(start);
  if (it != after_prefix_.begin() && std::prev(it)->second >= start) --it;
  while (it != after_prefix_.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = after_prefix_.erase(it);
  }
  if (start <= prefix_) {
    prefix_ = end;
  } else {
    after_prefix_.emplace(start, end);
  }
}

bool PrefixRanges::covers(std::uint64_t start, std::uint64_t end) const {
  if (end <= prefix_ || end <= start) return true;
  start = std::max(start, prefix_);
  // The range that begins at or before `start`: the ranges are disjoint and do not touch, so it
  // alone can hold all of [start, end).
  auto it = after_prefix_.upper_bound(start);
  if (it == after_prefix_.begin()) return false;
  --it;
  return it->first <= start && it->second >= end;
}

}  // namespace kavrel
