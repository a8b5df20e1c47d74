/*
 * Checks that a window close and the start of an installation exclude each other: whichever comes
 * first makes the other fail. An accepted close sets the cancel flag, a refused one leaves it
 * alone, and allow_close makes closing possible again.
 */
#include "support/close_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace kavrel {
namespace {

CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

TEST(CloseGate, ACloseWhileRefusedIsRefusedAndCancelsNothing) {
  CloseGate gate(new_flag());
  ASSERT_TRUE(gate.refuse_close());
  EXPECT_FALSE(gate.request_close());
  EXPECT_FALSE(is_cancelled(gate.cancel()));
  gate.allow_close();
  EXPECT_TRUE(gate.request_close());
  EXPECT_TRUE(is_cancelled(gate.cancel()));
}

TEST(CloseGate, TheInstallationDoesNotBeginAfterACloseWasAccepted) {
  CloseGate gate(new_flag());
  ASSERT_TRUE(gate.request_close());
  EXPECT_FALSE(gate.refuse_close());
  EXPECT_TRUE(gate.close_allowed());
}

// A close racing the start of the installation: exactly one of the two wins, every time.
TEST(CloseGate, ARacingCloseEitherCancelsOrIsRefused) {
  // The scheduler decides who wins, so many rounds are needed to meet different interleavings.
  for (int round = 0; round < 2000; ++round) {
    CloseGate gate(new_flag());
    // Both threads spin on this flag, which brings their calls closer together than thread
    // start-up would.
    std::atomic<bool> go{false};
    bool closed = false, installing = false;
    std::thread window([&] {
      while (!go.load()) {}
      closed = gate.request_close();
    });
    std::thread worker([&] {
      while (!go.load()) {}
      installing = gate.refuse_close();
    });
    go.store(true);
    window.join();
    worker.join();
    ASSERT_NE(closed, installing) << "round " << round;
    ASSERT_EQ(closed, is_cancelled(gate.cancel())) << "round " << round;
  }
}

}  // namespace
}  // namespace kavrel
