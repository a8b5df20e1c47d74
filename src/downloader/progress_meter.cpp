/*
 * Keeps a running byte count and passes it to the sink with the speed since the previous report.
 * The start call sets the baseline that advance measures from, so it comes first. Nothing here
 * locks, so threads sharing a meter must take turns.
 */
#include "downloader/progress_meter.h"

#include <cmath>
#include <limits>

namespace kavrel {

void ProgressMeter::start(std::optional<std::uint64_t> total, std::uint64_t downloaded) {
  total_ = total;
  downloaded_ = downloaded;
  last_reported_ = downloaded;
  last_report_ = clock_.now();
  if (sink_) sink_(DownloadProgress{total_, downloaded_, 0});
}

void ProgressMeter::advance(std::uint64_t n) {
  // Callers check the sum against the package's limits; saturate rather than wrap regardless.
  downloaded_ = n > std::numeric_limits<std::uint64_t>::max() - downloaded_ ? std::numeric_limits<std::uint64_t>::max()
                                                                            : downloaded_ + n;
  const DownloadClock::time_point now = clock_.now();
  const auto elapsed = now - last_report_;
  // Returning before the baseline moves lets skipped bytes count in the next report: 100 bytes at
  // 150 ms and 100 more at 250 ms give 200 / 0.25 = 800.
  if (elapsed < kReportInterval) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double bytes = static_cast<double>(downloaded_) - static_cast<double>(last_reported_);
  last_report_ = now;
  last_reported_ = downloaded_;
  if (sink_) sink_(DownloadProgress{total_, downloaded_, speed_of(bytes, seconds)});
}

std::uint64_t ProgressMeter::speed_of(double bytes, double seconds) {
  const double speed = bytes / seconds;
  // These checks precede the cast because converting NaN or an out-of-range double to an integer
  // is undefined.
  if (std::isnan(speed) || speed <= 0) return 0;
  // 2^64 as a double: anything at or above it does not fit.
  if (speed >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(speed);
}

}  // namespace kavrel
