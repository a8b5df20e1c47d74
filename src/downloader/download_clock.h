// The clock of the engine's timing logic (progress reports, retry waits), injectable so that tests
// run without real waits.
#pragma once

#include <chrono>

namespace kavrel {

class DownloadClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~DownloadClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The steady clock and the thread's own sleep.
DownloadClock& system_download_clock();

}  // namespace kavrel
