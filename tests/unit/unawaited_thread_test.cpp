#include "support/unawaited_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace kavrel {
namespace {

// Several threads starting short-lived threads at once, as the segments of a download start their
// request and body threads: each work runs exactly once, on a thread of its own, and is destroyed
// there. (Detached with winpthreads, a few in thousands ran twice or never.)
TEST(UnawaitedThreadTest, WorkStartedFromSeveralThreadsAtOnceRunsOnceAndIsDestroyed) {
  constexpr int kStarters = 6;
  constexpr int kPerStarter = 400;
  constexpr int kTotal = kStarters * kPerStarter;
  auto runs = std::make_shared<std::vector<std::atomic<int>>>(kTotal);
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  struct Token {
    std::shared_ptr<std::atomic<int>> destroyed;
    ~Token() { destroyed->fetch_add(1); }
  };
  std::atomic<int> not_started{0};
  {
    std::vector<std::thread> starters;
    for (int s = 0; s < kStarters; ++s)
      starters.emplace_back([&, s] {
        for (int i = 0; i < kPerStarter; ++i) {
          auto token = std::shared_ptr<Token>(new Token{destroyed});
          const int index = s * kPerStarter + i;
          if (start_unawaited([runs, index, token = std::move(token)] { (*runs)[index].fetch_add(1); }))
            not_started.fetch_add(1);
        }
      });
    for (std::thread& t : starters) t.join();
  }
  // These threads end within milliseconds; the bound only ends a failing test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (destroyed->load() < kTotal && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(not_started.load(), 0);
  EXPECT_EQ(destroyed->load(), kTotal);
  int not_once = 0;
  for (const auto& n : *runs) not_once += n.load() != 1;
  EXPECT_EQ(not_once, 0);
}

}  // namespace
}  // namespace kavrel
