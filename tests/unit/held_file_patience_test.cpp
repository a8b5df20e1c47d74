#include "support/held_file_patience.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace kavrel {
namespace {

using std::chrono::milliseconds;

class RecordingSleeper final : public PatienceSleeper {
 public:
  void sleep_for(milliseconds d) override { sleeps.push_back(d); }
  milliseconds total() const {
    milliseconds t{0};
    for (milliseconds d : sleeps) t += d;
    return t;
  }
  std::vector<milliseconds> sleeps;
};

// An operation that fails with `code` the first `failures` times, then succeeds.
// A holder that "never" lets go does so after kNever tries: far more than 2 s in steps of 100 ms
// allow, and a patience that never runs out then ends with success instead of hanging.
constexpr int kNever = 10000;
// An operation that fails with `code` the first `failures` times, then succeeds.
struct Flaky {
  std::uint32_t code;
  int failures;
  int calls = 0;
  // The count is compared before it is raised: with failures = 3, calls one to three return the
  // code and the fourth returns 0.
  std::uint32_t operator()() { return calls++ < failures ? code : 0; }
};

TEST(HeldFilePatience, OnlyAHoldersErrorsAreTriedAgain) {
  struct Case {
    std::uint32_t code;
    bool held;
  };
  for (const Case& c : {Case{5, true}, Case{32, true}, Case{33, true}, Case{2, false}, Case{3, false},
                        Case{145, false}, Case{112, false}, Case{183, false}}) {
    RecordingSleeper sleeper;
    HeldFilePatience patience(sleeper);
    Flaky op{c.code, 3};
    const std::uint32_t last = patience.run(op);
    EXPECT_EQ(is_held_file_error(c.code), c.held) << c.code;
    EXPECT_EQ(last, c.held ? 0u : c.code) << c.code;
    EXPECT_EQ(op.calls, c.held ? 4 : 1) << c.code;
  }
}

TEST(HeldFilePatience, AHolderThatNeverLetsGoIsWaitedForAboutTwoSecondsInStepsOfAtMost100ms) {
  RecordingSleeper sleeper;
  HeldFilePatience patience(sleeper);
  Flaky op{32, kNever};
  ASSERT_EQ(patience.run(op), 32u) << "the patience did not run out: " << op.calls << " tries";
  EXPECT_EQ(sleeper.total(), milliseconds(2000));
  for (milliseconds d : sleeper.sleeps) EXPECT_LE(d, milliseconds(100));
  EXPECT_EQ(op.calls, static_cast<int>(sleeper.sleeps.size()) + 1);
}

TEST(HeldFilePatience, OperationsSharingOnePatienceShareItsBudget) {
  RecordingSleeper sleeper;
  HeldFilePatience patience(sleeper);
  Flaky first{32, 15};  // 1.5 s of waiting, then it goes through
  EXPECT_EQ(patience.run(first), 0u);
  Flaky second{5, kNever};
  ASSERT_EQ(patience.run(second), 5u) << "the shared patience did not run out: " << second.calls << " tries";
  EXPECT_EQ(sleeper.total(), milliseconds(2000));
  EXPECT_EQ(second.calls, 6);  // the 0.5 s left
  Flaky third{33, kNever};
  EXPECT_EQ(patience.run(third), 33u);
  EXPECT_EQ(third.calls, 1);
}

TEST(HeldFilePatience, RunWhileNamesTheCodesWorthWaitingFor) {
  RecordingSleeper sleeper;
  HeldFilePatience patience(sleeper);
  // Code 145 is not among those that run waits for, so the predicate has to name it. Two failures
  // and one success make three calls.
  Flaky not_empty{145, 2};
  EXPECT_EQ(patience.run_while(not_empty, [](std::uint32_t c) { return c == 145; }), 0u);
  EXPECT_EQ(not_empty.calls, 3);
}

}  // namespace
}  // namespace kavrel
