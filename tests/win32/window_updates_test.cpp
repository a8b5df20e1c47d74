#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ui/main_window_win32.h"
#include "ui/ui_poster_win32.h"
#include "window_test_support.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 4;
constexpr int kPerThread = 10000;

// Uses EXPECT because ASSERT needs a function returning void; callers must check for null.
std::shared_ptr<MainWindow> make_window() {
  auto created = MainWindow::create();
  EXPECT_TRUE(created) << created.error().text();
  return created ? std::move(created).value() : nullptr;
}

TEST(WindowUpdatesTest, TasksFromFourThreadsRunInPostingOrderWhileTheLoopRuns) {
  auto window = make_window();
  ASSERT_TRUE(window);
  // Neither this nor total needs a lock: only the posted tasks write them, and those run on this
  // thread's loop.
  std::vector<std::vector<int>> seen(kThreads);
  int total = 0;
  std::vector<std::thread> posters;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Status posted = window->post_task([&, t, i, w = window.get()] {
          seen[t].push_back(i);
          if (++total == kThreads * kPerThread) w->end_event_loop();
        });
        if (!posted) ++refused;
      }
    });
  }
  // A thread timer ends the loop if a task got lost.
  const UINT_PTR guard = SetTimer(nullptr, 0, 30000, nullptr);
  MSG msg;
  while (total < kThreads * kPerThread) {
    if (!GetMessageW(&msg, nullptr, 0, 0)) break;
    // The timer has no window, so its WM_TIMER is known by a null hwnd and the id SetTimer
    // returned.
    if (msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == guard) break;
    DispatchMessageW(&msg);
  }
  KillTimer(nullptr, guard);
  for (auto& p : posters) p.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(total, kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread)) << t;
    // Order is checked within each thread; how the four threads mix is left open.
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(WindowUpdatesTest, ProgressFromFourThreadsEndsWithTheLastPostedState) {
  auto window = make_window();
  ASSERT_TRUE(window);
  const UiBridge bridge = window->make_bridge();
  std::thread feeder([bridge] {
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&bridge, t] {
        for (std::uint64_t i = 0; i < kPerThread; ++i)
          bridge.post(UiUpdate{UiUpdate::Progress{{1000000, i * 10 + t, i}}});
      });
    }
    // Joined first, so the next update is posted after the other 40000 and must be the one left
    // showing.
    for (auto& p : posters) p.join();
    // 2^19 bytes are 512 KB, 2^20 are 1 MB, and 2621440 / 1048576 gives 2.5 MB/s.
    bridge.post(UiUpdate{UiUpdate::Progress{{1 << 20, 1 << 19, 2621440}}});
    bridge.post(UiUpdate{UiUpdate::Close{}});  // hides the window: the loop ends
  });
  const UINT_PTR guard = SetTimer(nullptr, 0, 30000, nullptr);
  MSG msg;
  while (!window->closed()) {
    if (!GetMessageW(&msg, nullptr, 0, 0)) break;
    if (msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == guard) break;
    DispatchMessageW(&msg);
  }
  KillTimer(nullptr, guard);
  feeder.join();
  ASSERT_TRUE(window->closed());
  EXPECT_EQ(window->state().size_line(), "512.0 KB/ 1.0 MB");
  EXPECT_EQ(window->state().speed_line(), "2.5 MB/s");
}

TEST(WindowUpdatesTest, UpdatesPostedBeforeTheLoopWaitAndCloseStopsTheRest) {
  auto window = make_window();
  ASSERT_TRUE(window);
  const UiBridge bridge = window->make_bridge();
  bridge.post(UiUpdate{UiUpdate::Extracting{1073741824}});
  bridge.post(UiUpdate{UiUpdate::Close{}});
  bridge.post(UiUpdate{UiUpdate::Progress{{100, 1, 1}}});  // after the close: never applied
  // Still the starting text: even posts from the window's own thread wait for the loop.
  EXPECT_EQ(window->state().size_line(), "0 B/ 未知");
  EXPECT_TRUE(window->run_event_loop());
  EXPECT_TRUE(window->closed());
  EXPECT_EQ(window->state().size_line(), "1.0 GB/ 1.0 GB");
  EXPECT_EQ(window->state().speed_line(), "正在解压游戏…");
}

std::vector<std::string> texts_of(const MainWindow& window) {
  std::vector<std::string> texts;
  for (const AccessibleItem& item : window.accessible_items())
    if (item.is_text) texts.push_back(item.name);
  return texts;
}

// The install stage can be over a few milliseconds after the last byte: the worker's close then
// comes right behind the extraction update, both applied in one go. The window presents the full
// bar with the installing text first and goes then; its clock, moved by hand, never lets the
// wait's bound pass, so only that frame can let it go.
TEST(WindowUpdatesTest, TheInstallationIsPresentedBeforeTheWorkersClose) {
  test::ManualClock clock;
  auto created = MainWindow::create(clock.options());
  ASSERT_TRUE(created) << created.error().text();
  const std::shared_ptr<MainWindow> window = std::move(created).value();
  const UiBridge bridge = window->make_bridge();
  bridge.post(UiUpdate{UiUpdate::Progress{{2048, 1024, 1}}});
  bridge.post(UiUpdate{UiUpdate::Extracting{1073741824}});
  bridge.post(UiUpdate{UiUpdate::Close{}});
  bridge.post(UiUpdate{UiUpdate::Progress{{100, 1, 1}}});  // after the close: never applied
  ASSERT_TRUE(test::pump_until([&] { return window->closed(); }, 10s)) << "the window did not close";
  // The last frame presented.
  EXPECT_TRUE(test::is_colour(test::logical_pixel(*window, 20, 439), 0xFF7A00));
  EXPECT_TRUE(test::is_colour(test::logical_pixel(*window, 690, 439), 0xFF7A00));
  EXPECT_EQ(texts_of(*window),
            (std::vector<std::string>{"专属下载器", "1.0 GB/ 1.0 GB", "正在解压游戏…", "当前进度: 100%"}));
}

// A window that cannot present a frame (it lost its layered style) still goes once the wait's bound
// has passed; the user's close meanwhile goes at once.
TEST(WindowUpdatesTest, AWindowThatCannotPresentClosesAfterTheBound) {
  for (const bool user_closes : {false, true}) {
    SCOPED_TRACE(user_closes ? "the user closes meanwhile" : "the bound passes");
    test::ManualClock clock;
    MainWindow::Options options = clock.options();
    std::vector<std::string> lines;
    options.diagnostic = [&lines](std::string_view line) { lines.emplace_back(line); };
    auto created = MainWindow::create(std::move(options));
    ASSERT_TRUE(created) << created.error().text();
    const std::shared_ptr<MainWindow> window = std::move(created).value();
    SetWindowLongW(window->hwnd(), GWL_EXSTYLE, GetWindowLongW(window->hwnd(), GWL_EXSTYLE) & ~WS_EX_LAYERED);
    const UiBridge bridge = window->make_bridge();
    bridge.post(UiUpdate{UiUpdate::Extracting{4096}});
    bridge.post(UiUpdate{UiUpdate::Close{}});
    test::pump();
    EXPECT_FALSE(window->closed());
    EXPECT_EQ(lines.size(), 1u);  // the failed frame
    if (user_closes) {
      SendMessageW(window->hwnd(), WM_CLOSE, 0, 0);
      EXPECT_TRUE(window->closed());
      continue;
    }
    clock.now += WindowState::kInstallFrameWait;
    EXPECT_TRUE(test::pump_until([&] { return window->closed(); }, 10s)) << "the window did not close";
  }
}

TEST(UiTaskQueueTest, ClosedQueueReleasesQueuedAndLaterTasks) {
  // A message-only window: a valid target for the queue's messages that is never shown.
  HWND target = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_TRUE(target);
  auto queue = std::make_shared<UiTaskQueue>(target, WM_APP + 7);
  auto sentinel = std::make_shared<int>(0);
  bool ran = false;
  ASSERT_TRUE(queue->post([sentinel, &ran] { ran = true; }));
  // One owner is the local variable, the other the queued closure, so the count falls back to 1
  // once the closure is destroyed.
  EXPECT_EQ(sentinel.use_count(), 2);
  queue->close();
  EXPECT_EQ(sentinel.use_count(), 1);  // the queued task is gone
  EXPECT_FALSE(queue->post([sentinel, &ran] { ran = true; }));
  EXPECT_EQ(sentinel.use_count(), 1);
  queue->run_pending([] { return true; });
  EXPECT_FALSE(ran);
  DestroyWindow(target);
}

}  // namespace
}  // namespace kavrel
