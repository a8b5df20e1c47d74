/*
 * Supplies the real time source: one instance for the whole process, made on first use, whose
 * steady time doesn't jump when the system clock is set.
 */
#include "downloader/download_clock.h"

#include <thread>

namespace kavrel {
namespace {

class SystemDownloadClock final : public DownloadClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

DownloadClock& system_download_clock() {
  static SystemDownloadClock clock;
  return clock;
}

}  // namespace kavrel
