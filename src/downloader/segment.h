// A byte range of the package that one request of the segmented transfer asks for.
#pragma once

#include <cstdint>

namespace kavrel {

struct Segment {
  std::uint32_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  bool operator==(const Segment&) const = default;
};

}  // namespace kavrel
