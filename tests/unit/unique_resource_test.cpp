#include "support/unique_resource.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace kavrel {
namespace {

// Records every value it closes: a value closed twice shows up twice.
struct RecordClose {
  std::vector<int>* closed = nullptr;
  void operator()(int value) const { closed->push_back(value); }
};
struct MinusOneIsNone {
  static constexpr int value() { return -1; }
  static constexpr bool is(int v) { return v == -1; }
};
using Owner = UniqueResource<int, RecordClose, MinusOneIsNone>;

static_assert(!std::is_copy_constructible_v<Owner> && !std::is_copy_assignable_v<Owner>);
static_assert(std::is_nothrow_move_constructible_v<Owner> && std::is_nothrow_move_assignable_v<Owner>);

TEST(UniqueResource, ClosesItsValueOnceAndNoneNever) {
  std::vector<int> closed;
  {
    Owner held(7, {&closed});
    Owner none(-1, {&closed});
    Owner empty;
    EXPECT_TRUE(held);
    EXPECT_EQ(held.get(), 7);
    EXPECT_FALSE(none);
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), -1);
  }
  EXPECT_EQ(closed, std::vector<int>{7});
}

TEST(UniqueResource, MovingHandsTheValueOnAndLeavesNone) {
  std::vector<int> closed;
  {
    Owner first(1, {&closed});
    Owner second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    EXPECT_EQ(second.get(), 1);
    Owner third(2, {&closed});
    third = std::move(second);  // the 2 it held is closed now, the 1 at the end
    EXPECT_EQ(closed, std::vector<int>{2});
    EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(third.get(), 1);
  }
  EXPECT_EQ(closed, (std::vector<int>{2, 1}));
}

TEST(UniqueResource, TheCloseMovesWithItsValue) {
  // Each value is closed by the close it came with: a WinHTTP handle by the library it came from.
  std::vector<int> closed_by_a, closed_by_b;
  {
    Owner a(1, {&closed_by_a});
    Owner b(2, {&closed_by_b});
    a = std::move(b);
    EXPECT_EQ(closed_by_a, std::vector<int>{1});
  }
  EXPECT_EQ(closed_by_a, std::vector<int>{1});
  EXPECT_EQ(closed_by_b, std::vector<int>{2});
}

TEST(UniqueResource, ResetClosesWhatItHeldAndReleaseGivesItUp) {
  std::vector<int> closed;
  {
    Owner owner(1, {&closed});
    owner.reset(2);
    EXPECT_EQ(closed, std::vector<int>{1});
    EXPECT_EQ(owner.get(), 2);
    owner.reset();
    owner.reset();
    EXPECT_FALSE(owner);
    EXPECT_EQ(closed, (std::vector<int>{1, 2}));

    *owner.put() = 3;  // as a call with an out-parameter fills it
    *owner.put() = 4;  // closes the 3
    EXPECT_EQ(owner.release(), 4);
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(closed, (std::vector<int>{1, 2, 3}));  // the released 4 is the caller's
}

}  // namespace
}  // namespace kavrel
