// The system monitor the Windows entries install, through the channel that waits with it. The
// Windows-side tests all run with it installed, as the launcher does.
#include "platform/system_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/channel.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

// Before main, so no monitor of this program is made with the standard library's core.
const bool installed = (use_system_monitors(), true);

TEST(SystemMonitorTest, HandsMessagesOverInOrderBetweenThreads) {
  ASSERT_TRUE(installed);
  auto [tx, rx] = make_channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 2000; ++i)
      if (!tx.send(i)) return;
  });
  for (int i = 0; i < 2000; ++i) {
    Received<int> got = rx.receive_for(10s);
    ASSERT_EQ(got.status, ReceiveStatus::Message);
    ASSERT_EQ(*got.message, i);
  }
  sender.join();
  EXPECT_EQ(rx.receive_for(10s).status, ReceiveStatus::Closed);
}

TEST(SystemMonitorTest, TimedWaitEndsAtItsDeadlineNotBefore) {
  auto [tx, rx] = make_channel<int>();
  for (const auto wait : {0ms, 1ms, 15ms, 40ms}) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    EXPECT_EQ(rx.receive_until(deadline).status, ReceiveStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline) << wait.count() << " ms";
  }
}

}  // namespace
}  // namespace kavrel
