/*
 * Checks random temporary names at two levels: the generator that makes them and the search that
 * offers them to a caller. A generator's first three names come from a start of its own, and
 * before the fourth it calls the supplied callback once for a system seed, so the tests count
 * calls and compare names on either side of that point.
 */
#include "support/temp_names.h"

#include <gtest/gtest.h>

#include <set>

namespace kavrel {
namespace {

TEST(TempNames, SixCharactersFromTheAlphabetCoveringAllOfIt) {
  TempNameGenerator names([] { return std::uint64_t{42}; });
  std::set<char16_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::u16string name = names.next();
    ASSERT_EQ(name.size(), 6u);
    for (char16_t c : name) {
      ASSERT_NE(temp_name_alphabet.find(c), std::u16string_view::npos) << static_cast<int>(c);
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 62u);  // 12,000 draws miss one of 62 characters with odds below 1e-80
}

TEST(TempNames, SystemSeedIsTakenExactlyBeforeTheFourthCandidate) {
  int seeds = 0;
  std::vector<int> seeds_before;  // seeds taken before candidate i was produced
  TempNameGenerator names([&] {
    ++seeds;
    return std::uint64_t{7};
  });
  for (int i = 0; i < 8; ++i) {
    names.next();
    seeds_before.push_back(seeds);
  }
  // The count is pushed after next() returns, so the 1 at index 3 means the callback ran inside
  // the fourth call. The later entries stay at 1 because no further seed is taken.
  EXPECT_EQ(seeds_before, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1}));
}

TEST(TempNames, AfterTheReseedTheNamesFollowTheSystemSeed) {
  // Two generators with different clock seeds but the same system seed agree from candidate 4 on.
  TempNameGenerator a([] { return std::uint64_t{0x1234}; });
  TempNameGenerator b([] { return std::uint64_t{0x1234}; });
  for (int i = 0; i < 3; ++i) {
    a.next();
    b.next();
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.next(), b.next());
  TempNameGenerator c([] { return std::uint64_t{0x1235}; });
  for (int i = 0; i < 3; ++i) c.next();
  TempNameGenerator d([] { return std::uint64_t{0x1234}; });
  for (int i = 0; i < 3; ++i) d.next();
  // The seeds differ by one, and the fourth name must already show it.
  EXPECT_NE(c.next(), d.next());
}

TEST(TempNames, TwoGeneratorsMadeAtOnceStartDifferently) {
  TempNameGenerator a([] { return std::uint64_t{1}; });
  TempNameGenerator b([] { return std::uint64_t{1}; });
  // Both callbacks return 1 but are not called within two names, so the difference has to come
  // from each generator's own start.
  EXPECT_NE(a.next() + a.next(), b.next() + b.next());
}

TEST(TempNames, SearchOffersNamesInTheParentUntilOneIsNotTaken) {
  std::vector<std::u16string> offered;
  Status searched = search_temp_names(u"C:\\work", u".tmp", nullptr, [&](std::u16string& candidate) {
    offered.push_back(candidate);
    // True means the name is taken and the search goes on. The third offer returns false, which
    // ends it with success.
    return offered.size() < 3;
  });
  ASSERT_TRUE(searched.ok()) << searched.error().text();
  ASSERT_EQ(offered.size(), 3u);
  const std::u16string head = u"C:\\work\\.tmp";
  for (const std::u16string& name : offered) {
    ASSERT_EQ(name.size(), head.size() + temp_name_length);
    EXPECT_EQ(name.substr(0, head.size()), head);
  }
  EXPECT_EQ(std::set<std::u16string>(offered.begin(), offered.end()).size(), 3u);
}

TEST(TempNames, SearchGivesUpAfter65536TakenNames) {
  std::size_t offered = 0;
  Status searched = search_temp_names(u"C:\\work", u".tmp", [] { return std::uint64_t{1}; },
                                      [&](std::u16string&) { return ++offered, true; });
  ASSERT_FALSE(searched.ok());
  EXPECT_EQ(offered, 65536u);
  EXPECT_EQ(searched.error().text(), "too many temporary files exist");
  EXPECT_EQ(searched.error().io_kind(), IoErrorKind::AlreadyExists);
}

}  // namespace
}  // namespace kavrel
