// The waits before a failed request is made again, for the attempt loop and for a piece of the
// segmented transfer alike: growing randomised base delays or the server's longer one, slept on the
// download clock in slices that look at a stop condition, and the failure a cancellation ends with.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "downloader/download_clock.h"
#include "downloader/download_setup.h"
#include "downloader/network/transport_records.h"

namespace kavrel {

// The base delay after `previous`: 1 s at first, then tripled, capped at 8 s.
std::chrono::seconds next_base_delay(std::optional<std::chrono::seconds> previous);

// The wait before the next request: base + u × base, or the server's `retry_after` if longer.
std::chrono::nanoseconds retry_wait(std::chrono::seconds base, float u, std::chrono::milliseconds retry_after);

// The retry jitter of a download: the setup's, or a generator seeded once per call. Not for
// several threads at once.
std::function<float()> download_jitter(const DownloadSetup& setup);

// Sleeps on `clock` until `wait` has passed, in slices of at most 100 ms; returns once `stop()` is
// true.
void wait_unless(DownloadClock& clock, std::chrono::nanoseconds wait, const std::function<bool()>& stop);

// The failure that ends a download when the cancel flag is set.
DownloadFailure cancelled_failure();

}  // namespace kavrel
