// The meeting of a download and its reader over what to fetch past the tail: the reader hears the
// offer or the refusal, the download waits for the reader's choice, the first word of each side
// counts, and a wait ends at the cancel flag.
#include "package/fetch_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "watchdog.h"

namespace kavrel {
namespace {

CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

TEST(FetchPlanTest, TheReaderHearsTheOfferAndTheDownloadItsChoice) {
  FetchPlan plan;
  const CancelFlag cancel = fresh_flag();
  test::Watchdog watchdog([&] { cancel->store(true); });
  std::thread reader([&] {
    Result<std::optional<FetchPlan::Offer>> offer = plan.wait_for_offer(cancel);
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*offer)->have, (ByteRange{900, 1000}));
    plan.choose({std::vector<ByteRange>{{10, 20}}, "repair=entries"});
    plan.abandon();  // too late: the choice stands
  });
  EXPECT_TRUE(plan.offer({1000, {900, 1000}, 0}));
  EXPECT_FALSE(plan.decline("no_ranges"));  // too late: the offer stands
  std::optional<FetchPlan::Choice> choice = plan.wait_for_choice(cancel);
  reader.join();
  EXPECT_FALSE(watchdog.disarm()) << "a side waited for an answer that had been given";
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->ranges, (std::vector<ByteRange>{{10, 20}}));
  EXPECT_EQ(choice->diagnostic, "repair=entries");
  EXPECT_FALSE(plan.declined());
}

TEST(FetchPlanTest, ADeclinedPlanLeavesTheReaderNoOffer) {
  FetchPlan plan;
  EXPECT_TRUE(plan.decline("no_ranges"));
  EXPECT_FALSE(plan.offer({1000, {900, 1000}, 0}));
  Result<std::optional<FetchPlan::Offer>> offer = plan.wait_for_offer(fresh_flag());
  ASSERT_TRUE(offer);
  EXPECT_FALSE(*offer);
  EXPECT_EQ(plan.declined(), "no_ranges");
}

TEST(FetchPlanTest, WaitsEndAtTheCancelFlag) {
  FetchPlan plan;
  const CancelFlag cancel = fresh_flag();
  std::thread canceller([&] { cancel->store(true); });
  test::Watchdog watchdog([&] { plan.decline("rescued"); plan.choose({}); });
  Result<std::optional<FetchPlan::Offer>> offer = plan.wait_for_offer(cancel);
  const std::optional<FetchPlan::Choice> choice = plan.wait_for_choice(cancel);
  canceller.join();
  EXPECT_FALSE(watchdog.disarm()) << "a wait did not look at the cancel flag";
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().text(), kCancelledMessage);
  EXPECT_FALSE(choice);
}

}  // namespace
}  // namespace kavrel
