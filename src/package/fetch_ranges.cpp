/*
 * Turns unordered records into sorted, separate ranges: clamp and widen, drop the empty, sort,
 * join, then cut out what is already held. The order of these steps matters, as each relies on the
 * ones before it.
 */
#include "package/fetch_ranges.h"

#include <algorithm>

namespace kavrel {
namespace {

// [start, end) less `have`: the part before it, the part after it, or both.
void append_outside(std::vector<ByteRange>& out, ByteRange range, const ByteRange& have) {
  if (have.end <= have.start || range.end <= have.start || range.start >= have.end) {
    out.push_back(range);
    return;
  }
  if (range.start < have.start) out.push_back(ByteRange{range.start, have.start});
  if (range.end > have.end) out.push_back(ByteRange{have.end, range.end});
}

}  // namespace

std::vector<ByteRange> fetch_ranges(std::vector<ByteRange> records, const FetchLayout& layout) {
  const std::uint64_t piece = layout.piece_size;
  for (ByteRange& r : records) {
    r.end = std::min(r.end, layout.file_size);
    if (piece != 0 && r.start < r.end) {
      r.start = r.start / piece * piece;
      // With pieces of 100 in a file of 250, [120, 210) becomes [100, 250): the end rounds up to
      // 300 and is cut back to the file size.
      r.end = std::min(layout.file_size, (r.end + piece - 1) / piece * piece);
    }
  }
  // Done before joining, since an empty range lying in a gap could bridge its two neighbours.
  std::erase_if(records, [](const ByteRange& r) { return r.end <= r.start; });
  std::sort(records.begin(), records.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });

  std::vector<ByteRange> joined;
  for (const ByteRange& r : records) {
    if (!joined.empty() && r.start <= joined.back().end + layout.gap)
      joined.back().end = std::max(joined.back().end, r.end);
    else
      joined.push_back(r);
  }
  std::vector<ByteRange> out;
  // Cut after joining, so a join that ran across `have` is split again and the held bytes stay
  // out.
  for (const ByteRange& r : joined) append_outside(out, r, layout.have);
  return out;
}

std::uint64_t total_bytes(const std::vector<ByteRange>& ranges) {
  std::uint64_t total = 0;
  for (const ByteRange& r : ranges) total += r.size();
  return total;
}

}  // namespace kavrel
