// The byte ranges of a package that a repair fetches: the records (local header, name, data and
// what follows up to the next record) of the entries the installed game lacks, sorted and joined
// where little lies between, and with signed pieces widened to whole pieces, since only a whole
// piece can be checked.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrel {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint64_t size() const { return end - start; }
  bool operator==(const ByteRange&) const = default;
};

// Two ranges closer than this are asked for as one: a request costs about one round trip, and on a
// line of 100 Mbit/s and 40 ms that is the time of some 500 KB (docs/benchmarks.md, "Repair").
inline constexpr std::uint64_t kFetchJoinGap = 512 * 1024;

struct FetchLayout {
  std::uint64_t gap = kFetchJoinGap;  // join ranges at most this far apart
  std::uint64_t piece_size = 0;       // the signed pieces' size; 0 when unsigned
  std::uint64_t file_size = 0;        // the package's size: no range reaches past it
  ByteRange have;                     // already in the cache file (the tail); left out
};

// `records` in any order, possibly overlapping or empty; the result sorted, disjoint, none empty,
// none inside `layout.have`.
std::vector<ByteRange> fetch_ranges(std::vector<ByteRange> records, const FetchLayout& layout);

// The bytes the ranges hold together.
std::uint64_t total_bytes(const std::vector<ByteRange>& ranges);

}  // namespace kavrel
