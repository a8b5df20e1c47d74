#include "downloader/retry_waits.h"

#include <algorithm>
#include <memory>
#include <random>

#include "downloader/network/cancelled.h"

namespace kavrel {

std::chrono::seconds next_base_delay(std::optional<std::chrono::seconds> previous) {
  using std::chrono::seconds;
  if (!previous) return seconds(1);
  if (*previous == seconds(8)) return seconds(8);
  const seconds tripled = *previous * 3;
  return tripled >= seconds(9) ? seconds(8) : tripled;
}

std::chrono::nanoseconds retry_wait(std::chrono::seconds base, float u, std::chrono::milliseconds retry_after) {
  const double base_seconds = std::chrono::duration<double>(base).count();
  const std::chrono::duration<double> jittered(base_seconds + static_cast<double>(u) * base_seconds);
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(jittered);
  if (retry_after > wait) wait = retry_after;
  return wait;
}

std::function<float()> download_jitter(const DownloadSetup& setup) {
  if (setup.jitter) return setup.jitter;
  // Seeded from the thread's own generator.
  thread_local std::mt19937 thread_generator{std::random_device{}()};
  auto generator = std::make_shared<std::minstd_rand>(thread_generator());
  return [generator] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(*generator); };
}

void wait_unless(DownloadClock& clock, std::chrono::nanoseconds wait, const std::function<bool()>& stop) {
  const auto deadline = clock.now() + wait;
  for (;;) {
    if (stop()) return;
    const auto now = clock.now();
    if (now >= deadline) return;
    clock.sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(100)));
  }
}

DownloadFailure cancelled_failure() { return DownloadFailure::make(FailureCode::Cancelled, Error(kCancelledMessage), false); }

}  // namespace kavrel
