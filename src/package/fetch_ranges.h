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

// Two ranges closer than this are asked for as one. On a player's line (100 Mbit/s, 40 ms) a request
// costs some 20 ms beyond its bytes, and four connections overlap them: about 5 ms of the line, the
// time of 64 KB. A larger gap fetches unchanged entries between changed ones: with entries of some
// 60 KB, 512 KiB fetched an update's changed bytes three times over (docs/benchmarks.md, "Repair
// and update by entry").
inline constexpr std::uint64_t kFetchJoinGap = 64 * 1024;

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
