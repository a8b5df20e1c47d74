// Measures the bytes of one transfer and reports them at most every 200 ms, with the average
// speed since the previous report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "downloader/download_clock.h"
#include "progress/download_event.h"

namespace kavrel {

class ProgressMeter {
 public:
  static constexpr std::chrono::milliseconds kReportInterval{200};

  ProgressMeter(DownloadClock& clock, DownloadEventSink sink) : clock_(clock), sink_(std::move(sink)) {}

  // Reports `downloaded` of `total` at once, with speed 0.
  void start(std::optional<std::uint64_t> total, std::uint64_t downloaded);
  // Adds `n`; reports only when 200 ms have passed since the last report.
  void advance(std::uint64_t n);

  std::optional<std::uint64_t> total() const { return total_; }
  std::uint64_t downloaded() const { return downloaded_; }

  // Bytes per second: `bytes` over `seconds`, truncated; 0 when negative or undefined, the largest
  // u64 when above its range.
  static std::uint64_t speed_of(double bytes, double seconds);

 private:
  DownloadClock& clock_;
  DownloadEventSink sink_;
  std::optional<std::uint64_t> total_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_reported_ = 0;
  DownloadClock::time_point last_report_{};
};

}  // namespace kavrel
