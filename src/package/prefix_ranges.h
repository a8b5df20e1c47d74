// The written ranges of a file that is filled out of order, and the contiguous prefix they make.
#pragma once

#include <cstdint>
#include <map>

namespace kavrel {

class PrefixRanges {
 public:
  // [start, end) is written. Ranges that touch are merged, so a few writers filling their own
  // stretches in order keep one entry each.
  void add(std::uint64_t start, std::uint64_t end);
  // Every byte before it is written.
  std::uint64_t prefix() const { return prefix_; }
  // Whether every byte of [start, end) is written.
  bool covers(std::uint64_t start, std::uint64_t end) const;
  std::size_t pending() const { return after_prefix_.size(); }
  void clear() {
    prefix_ = 0;
    after_prefix_.clear();
  }

 private:
  std::uint64_t prefix_ = 0;
  std::map<std::uint64_t, std::uint64_t> after_prefix_;  // start -> end, disjoint, not touching
};

}  // namespace kavrel
