#include "downloader/progress_meter.h"

#include <gtest/gtest.h>

#include <limits>

#include "download_test_support.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

TEST(ProgressMeterTest, ReportsAtStartThenAtMostEvery200Ms) {
  engine_test::FakeClock clock;
  engine_test::EventLog log;
  ProgressMeter meter(clock, log.sink());
  meter.start(10000, 1000);
  clock.advance(100ms);
  meter.advance(100);  // too soon
  clock.advance(99ms);
  meter.advance(100);  // 199 ms: still too soon
  clock.advance(51ms);
  meter.advance(300);  // 250 ms after the start: 500 bytes in 0.25 s
  clock.advance(200ms);
  meter.advance(0);  // exactly 200 ms later: a report, nothing new
  meter.advance(7);  // right after: none
  EXPECT_EQ(log.progress(), (std::vector<DownloadProgress>{
                                {10000, 1000, 0}, {10000, 1500, 2000}, {10000, 1500, 0}}));
  EXPECT_EQ(meter.downloaded(), 1507u);
}

TEST(ProgressMeterTest, UnknownTotalIsReported) {
  engine_test::FakeClock clock;
  engine_test::EventLog log;
  ProgressMeter meter(clock, log.sink());
  meter.start(std::nullopt, 0);
  clock.advance(1s);
  meter.advance(3);
  EXPECT_EQ(log.progress(), (std::vector<DownloadProgress>{{std::nullopt, 0, 0}, {std::nullopt, 3, 3}}));
}

TEST(ProgressMeterTest, SpeedIsTruncatedAndClamped) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    double bytes, seconds;
    std::uint64_t speed;
  } cases[] = {
      {1000, 0.3, 3333}, {5, 2, 2}, {-10, 1, 0}, {0, 0, 0}, {1e30, 1, kMax}, {18446744073709551616.0, 1, kMax},
      {1e19, 1, 10000000000000000000u},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressMeter::speed_of(c.bytes, c.seconds), c.speed) << c.bytes << "/" << c.seconds;
}

}  // namespace
}  // namespace kavrel
