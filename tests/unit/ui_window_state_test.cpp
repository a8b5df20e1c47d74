#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "ui/window_state.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

TEST(FormatSizeTest, UnitsAndRounding) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},  // 1.25: a tie goes to the even digit
      {1792, "1.8 KB"},  // 1.75
      {1048575, "1024.0 KB"},  // the unit is chosen before rounding
      {1048576, "1.0 MB"},
      {2621440, "2.5 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776ull, "1024.0 GB"},  // nothing above GB
      {18446744073709551615ull, "17179869184.0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The returned function keeps a pointer to this object, so the FakeClock has to outlive the
  // WindowState and stay where it is.
  WindowState::Clock clock() {
    return [this] { return now; };
  }
};

TEST(WindowStateTest, ProgressAnimatesLinearlyOver150ms) {
  FakeClock c;
  WindowState s(c.clock());
  s.set_progress(60);
  EXPECT_TRUE(s.animating());
  EXPECT_FLOAT_EQ(s.progress(), 0);
  c.now += 75ms;
  // Half of 150 ms has passed, so half of the way from 0 to 60 is shown.
  EXPECT_FLOAT_EQ(s.progress(), 30);
  EXPECT_EQ(s.percentage_line(), "当前进度: 30%");
  c.now += 75ms;
  EXPECT_FLOAT_EQ(s.progress(), 60);
  EXPECT_FALSE(s.animating());
  c.now += 1s;
  EXPECT_FLOAT_EQ(s.progress(), 60);
}

TEST(WindowStateTest, SecondSetProgressStartsFromTheDisplayedValue) {
  FakeClock c;
  WindowState s(c.clock());
  s.set_progress(20);
  c.now += 150ms;
  s.set_progress(60);
  c.now += 75ms;  // halfway to 60: displayed 40
  s.set_progress(100);
  EXPECT_FLOAT_EQ(s.progress(), 40);
  c.now += 75ms;
  // The new animation runs from 40 to 100 with a full 150 ms of its own, so its middle is 70.
  // Starting from the old target of 60 would give 80.
  EXPECT_FLOAT_EQ(s.progress(), 70);
  c.now += 75ms;
  EXPECT_FLOAT_EQ(s.progress(), 100);
  EXPECT_EQ(s.percentage_line(), "当前进度: 100%");
}

TEST(WindowStateTest, PercentageLineRoundsDown) {
  FakeClock c;
  WindowState s(c.clock());
  for (float p : {99.0f, 99.5f, 99.99f}) {
    s.set_progress(p);
    c.now += 150ms;
    EXPECT_EQ(s.percentage_line(), "当前进度: 99%") << p;
  }
  // This also runs the animation downwards, from 99.99, and shows that a value just under one
  // still counts as 0.
  s.set_progress(0.999f);
  c.now += 150ms;
  EXPECT_EQ(s.percentage_line(), "当前进度: 0%");
}

TEST(WindowStateTest, ProgressUpdates) {
  struct Case {
    DownloadProgress progress;
    float percent;
    const char* size_line;
    const char* speed;
  };
  // The values are total, downloaded and speed. An unknown or zero total gives 0 %, so there is no
  // division by zero. A download that has reached or passed its total is held at 99.99 and thus
  // reads 99 %, while the size line keeps the real byte count.
  const Case cases[] = {
      {{std::nullopt, 5000, 0}, 0.0f, "4.9 KB/ 未知", "0 B/s"},
      {{0, 5000, 2621440}, 0.0f, "4.9 KB/ 0 B", "2.5 MB/s"},
      {{1000, 1000, 10}, 99.99f, "1000 B/ 1000 B", "10 B/s"},
      {{1000, 5000, 10}, 99.99f, "4.9 KB/ 1000 B", "10 B/s"},
      {{4096, 1024, 1024}, 25.0f, "1.0 KB/ 4.0 KB", "1.0 KB/s"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    WindowState s(clock.clock());
    s.apply_progress(c.progress);
    // Lets the animation finish, since the percentage would otherwise still read 0.
    clock.now += 150ms;
    EXPECT_FLOAT_EQ(s.progress(), c.percent) << c.size_line;
    EXPECT_EQ(s.size_line(), c.size_line);
    EXPECT_EQ(s.speed_line(), c.speed);
  }
}

TEST(WindowStateTest, ExtractingFillsTheBar) {
  FakeClock c;
  WindowState s(c.clock());
  s.apply_progress({2048, 1024, 1});
  // Extraction replaces the 50 % target with a full 100, which the download updates above stop
  // short of. The given size appears on both sides of the size line, and a message takes the place
  // of the speed.
  s.apply_extracting(1073741824);
  c.now += 150ms;
  EXPECT_EQ(s.size_line(), "1.0 GB/ 1.0 GB");
  EXPECT_EQ(s.speed_line(), "正在解压游戏…");
  EXPECT_EQ(s.percentage_line(), "当前进度: 100%");
}

// The worker's close that follows the extraction update waits for a presented frame of the
// installing stage; with nothing installed, or that frame already presented, it goes at once.
TEST(WindowStateTest, TheCloseAfterTheExtractionWaitsForItsFrame) {
  const struct {
    const char* name;
    bool extracting;
    std::chrono::milliseconds before_close;  // after the extraction update
    bool frame_before_close;                 // a frame presented just before the close
    bool at_once;
  } cases[] = {
      {"nothing installed", false, 0ms, true, true},
      {"the close right after the extraction update", true, 0ms, false, false},
      {"a frame while the bar still fills", true, 75ms, true, false},
      {"a frame of the full bar", true, 150ms, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    WindowState s(clock.clock());
    s.apply_progress({2048, 1024, 1});
    clock.now += 150ms;
    if (c.extracting) s.apply_extracting(1073741824);
    clock.now += c.before_close;
    if (c.frame_before_close) {
      EXPECT_EQ(s.frame_presented(), c.at_once && c.extracting);
    }
    EXPECT_FALSE(s.may_close());
    s.request_close();
    EXPECT_TRUE(s.close_requested());
    EXPECT_EQ(s.may_close(), c.at_once);
    if (c.at_once) continue;
    // The next frame, drawn at once, shows the stage in full and lets the window go.
    EXPECT_EQ(s.percentage_line(), "当前进度: 100%");
    EXPECT_FLOAT_EQ(s.progress(), 100);
    EXPECT_EQ(s.speed_line(), "正在解压游戏…");
    EXPECT_TRUE(s.frame_presented());
    EXPECT_TRUE(s.may_close());
    EXPECT_FALSE(s.frame_presented());  // only the first such frame counts
  }
}

// A window that cannot present a frame still closes, kInstallFrameWait after the close was asked for.
TEST(WindowStateTest, WithoutAPresentedFrameTheCloseWaitsAtMostItsBound) {
  FakeClock clock;
  WindowState s(clock.clock());
  s.apply_extracting(4096);
  s.request_close();
  clock.now += WindowState::kInstallFrameWait - 1ms;
  s.request_close();  // asked again: the wait is not started over
  EXPECT_FALSE(s.may_close());
  clock.now += 1ms;
  EXPECT_TRUE(s.may_close());
}

}  // namespace
}  // namespace kavrel
