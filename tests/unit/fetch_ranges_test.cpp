// The ranges a repair asks for: entry records joined across small gaps only, widened to whole
// signed pieces, clipped to the file, and what the tail already brought left out.
#include "package/fetch_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel {
namespace {

constexpr std::uint64_t kMib = 1u << 20;

TEST(FetchRangesTest, RecordsBecomeTheFewestRangesThatHoldThem) {
  struct Case {
    std::string what;
    std::vector<ByteRange> records;
    FetchLayout layout;
    std::vector<ByteRange> expected;
  };
  const FetchLayout plain{100, 0, 10'000, {}};
  const std::vector<Case> cases = {
      {"nothing to fetch", {}, plain, {}},
      {"one record", {{200, 300}}, plain, {{200, 300}}},
      {"out of order, far apart", {{5000, 5100}, {200, 300}}, plain, {{200, 300}, {5000, 5100}}},
      {"a gap of exactly the limit is joined", {{200, 300}, {400, 450}}, plain, {{200, 450}}},
      {"one byte more is not", {{200, 300}, {401, 450}}, plain, {{200, 300}, {401, 450}}},
      {"overlapping and contained", {{200, 900}, {300, 400}, {850, 1000}}, plain, {{200, 1000}}},
      {"empty records are dropped", {{300, 300}, {700, 800}}, plain, {{700, 800}}},
      {"clipped to the file", {{9900, 12'000}}, plain, {{9900, 10'000}}},
      {"the tail already in is left out", {{8000, 9500}}, FetchLayout{100, 0, 10'000, {9000, 10'000}},
       {{8000, 9000}}},
      {"a record wholly in the tail", {{9200, 9300}}, FetchLayout{100, 0, 10'000, {9000, 10'000}}, {}},
      {"a range around what is in is cut in two", {{1000, 6000}}, FetchLayout{0, 0, 10'000, {2000, 3000}},
       {{1000, 2000}, {3000, 6000}}},
      {"signed pieces: widened to whole pieces", {{kMib + 5, kMib + 10}}, FetchLayout{0, kMib, 5 * kMib, {}},
       {{kMib, 2 * kMib}}},
      {"signed pieces: two records in one piece fetch it once", {{kMib + 5, kMib + 10}, {2 * kMib - 10, 2 * kMib - 1}},
       FetchLayout{0, kMib, 5 * kMib, {}}, {{kMib, 2 * kMib}}},
      {"signed pieces: a record across a boundary takes both", {{2 * kMib - 5, 2 * kMib + 5}},
       FetchLayout{0, kMib, 5 * kMib, {}}, {{kMib, 3 * kMib}}},
      {"signed pieces: the last piece ends with the file", {{4 * kMib + 1, 4 * kMib + 2}},
       FetchLayout{0, kMib, 4 * kMib + 100, {}}, {{4 * kMib, 4 * kMib + 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fetch_ranges(c.records, c.layout), c.expected);
  }
}

}  // namespace
}  // namespace kavrel
