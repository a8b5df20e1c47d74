// The attempt loop of one download: at most four attempts, growing randomised waits (or the
// server's longer delay) that stop on the cancel flag, a diagnostic line after every attempt, and
// the message that ends a failed download.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "downloader/download_setup.h"
#include "downloader/network/transport_records.h"
#include "progress/download_event.h"
#include "support/error.h"

namespace kavrel {

inline constexpr std::uint32_t kMaxRetries = 3;

// One attempt, numbered from 1. It fills `trace` (origins and status from the request, expected
// and downloaded from the download state at its end) and returns nothing on success.
using AttemptFunction = std::function<std::optional<DownloadFailure>(std::uint32_t number, AttemptTrace& trace)>;

// Success, or the final error "下载失败（已尝试 {} 次）" over the last failure.
Status run_attempts(const DownloadSetup& setup, const AttemptFunction& attempt);

// "attempt=… status=… downloaded=… expected=… elapsed_ms=… origins=[…]", and " pieces_retried=…"
// after an attempt whose transfer came in pieces.
std::string attempt_base_line(std::uint32_t number, const AttemptTrace& trace, std::chrono::milliseconds elapsed);

// The origins as a list: each in double quotes with backslash escapes, ", " between.
std::string format_origins(const std::vector<std::string>& origins);

// The base delay after `previous`: 1 s at first, then tripled, capped at 8 s.
std::chrono::seconds next_base_delay(std::optional<std::chrono::seconds> previous);

// The wait before the next attempt: base + u × base, or the server's `retry_after` if longer.
std::chrono::nanoseconds retry_wait(std::chrono::seconds base, float u, std::chrono::milliseconds retry_after);

// The failure that ends a download when the cancel flag is set.
DownloadFailure cancelled_failure();

// The retry jitter of a download: the setup's, or a generator seeded once per call. Not for
// several threads at once.
std::function<float()> download_jitter(const DownloadSetup& setup);

// Sleeps on `clock` until `wait` has passed, in slices of at most 100 ms; returns once `stop()` is
// true.
void wait_unless(DownloadClock& clock, std::chrono::nanoseconds wait, const std::function<bool()>& stop);

}  // namespace kavrel
