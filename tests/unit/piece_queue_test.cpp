// The connections of a transfer in pieces wait at the queue until the tail's check has added what
// follows it: each piece goes to one connection only, in the order added, and a connection ends
// when the queue is closed and empty or the transfer stops.
#include "downloader/piece_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "watchdog.h"

namespace kavrel {
namespace {

CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

TEST(PieceQueueTest, ConnectionsWaitForWhatFollowsTheTailAndTakeEachPieceOnce) {
  PieceQueue queue;
  const CancelFlag stop = fresh_flag();
  test::Watchdog watchdog([&] { stop->store(true); });
  queue.add({{0, 90, 100}});
  std::mutex mutex;
  std::vector<std::uint32_t> taken;
  std::vector<std::thread> connections;
  for (int i = 0; i < 4; ++i)
    connections.emplace_back([&] {
      while (std::optional<Segment> piece = queue.next(stop)) {
        std::lock_guard lock(mutex);
        taken.push_back(piece->index);
      }
    });
  std::vector<Segment> rest;
  for (std::uint32_t i = 1; i <= 40; ++i) rest.push_back({i, (i - 1) * 2, i * 2});
  queue.add(std::vector<Segment>(rest.begin(), rest.begin() + 20));
  queue.add(std::vector<Segment>(rest.begin() + 20, rest.end()));
  queue.close();
  queue.add({{99, 0, 1}});  // too late: closed
  for (auto& c : connections) c.join();
  EXPECT_FALSE(watchdog.disarm()) << "a connection waited on a closed queue";
  std::sort(taken.begin(), taken.end());
  std::vector<std::uint32_t> expected(41);
  for (std::uint32_t i = 0; i <= 40; ++i) expected[i] = i;
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(queue.added().size(), 41u);
}

TEST(PieceQueueTest, AStoppedTransferEndsTheWait) {
  PieceQueue queue;
  const CancelFlag stop = fresh_flag();
  queue.add({{0, 0, 10}});
  EXPECT_EQ(queue.next(stop), (Segment{0, 0, 10}));
  std::thread stopper([&] { stop->store(true); });
  test::Watchdog watchdog([&] { queue.close(); });
  EXPECT_EQ(queue.next(stop), std::nullopt);
  stopper.join();
  EXPECT_FALSE(watchdog.disarm()) << "the wait did not look at the stop";
}

}  // namespace
}  // namespace kavrel
