#include "support/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace kavrel {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, DeliversInOrderAndHoldsOneMessage) {
  auto [tx, rx] = make_channel<int>();
  std::atomic<int> sent{0};
  std::thread sender([&, tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(tx.send(i));
      sent = i;
    }
  });
  // With one slot, the sender cannot get past its second send before the first message is taken.
  while (sent.load() < 1) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 1);
  for (int i = 1; i <= 3; ++i) {
    Received<int> r = rx.receive_for(5s);
    ASSERT_EQ(r.status, ReceiveStatus::Message);
    EXPECT_EQ(*r.message, i);
  }
  sender.join();
  EXPECT_EQ(rx.receive_for(5s).status, ReceiveStatus::Closed);
}

TEST(ChannelTest, TimeoutWhileTheSenderLives) {
  auto [tx, rx] = make_channel<int>();
  const Received<int> r = rx.receive_until(std::chrono::steady_clock::now() + 10ms);
  EXPECT_EQ(r.status, ReceiveStatus::Timeout);
  EXPECT_FALSE(r.message.has_value());
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(*rx.receive_for(0ms).message, 7);
}

TEST(ChannelTest, LastMessageBeforeTheSenderEndsIsStillDelivered) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(1));
  tx.close();
  EXPECT_EQ(rx.receive_for(1s).status, ReceiveStatus::Message);
  EXPECT_EQ(rx.receive_for(1s).status, ReceiveStatus::Closed);
}

TEST(ChannelTest, SenderGoneWithoutSendingClosesAWaitingReceiver) {
  auto [tx, rx] = make_channel<int>();
  std::thread ender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.close();
  });
  EXPECT_EQ(rx.receive_for(10s).status, ReceiveStatus::Closed);
  ender.join();
}

TEST(ChannelTest, ReceiverGoneFailsSendsAndDropsTheMessages) {
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(token));
  EXPECT_EQ(token.use_count(), 2);
  std::atomic<bool> second_result{true};
  // The second send waits on the full slot until the receiver goes away.
  std::thread sender([&, tx = std::move(tx)]() mutable { second_result = tx.send(token); });
  std::this_thread::sleep_for(20ms);
  rx.close();
  sender.join();
  EXPECT_FALSE(second_result.load());
  EXPECT_EQ(token.use_count(), 1);  // neither message is held by the abandoned channel
}

TEST(ChannelTest, SenderFinishingAfterTheReceiverLeftIsHarmless) {
  std::thread late;
  {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>();
    late = std::thread([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(30ms);
      EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
    });
    EXPECT_EQ(rx.receive_for(1ms).status, ReceiveStatus::Timeout);
  }  // the receiver is gone before the sender sends; the shared state outlives it
  late.join();
}

TEST(ChannelTest, MovedFromEndsAreClosed) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> other = std::move(tx);
  EXPECT_FALSE(tx.send(1));  // NOLINT(bugprone-use-after-move): a moved-from end is inert
  Receiver<int> rx2 = std::move(rx);
  EXPECT_EQ(rx.receive_for(0ms).status, ReceiveStatus::Closed);  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(other.send(2));
  EXPECT_EQ(*rx2.receive_for(1s).message, 2);
}

}  // namespace
}  // namespace kavrel
