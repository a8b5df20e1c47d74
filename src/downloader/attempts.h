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
#include "downloader/retry_waits.h"  // the waits between the attempts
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
// after an attempt whose transfer came in pieces, then " pieces_refetched=…" when they were checked.
std::string attempt_base_line(std::uint32_t number, const AttemptTrace& trace, std::chrono::milliseconds elapsed);

// The origins as a list: each in double quotes with backslash escapes, ", " between.
std::string format_origins(const std::vector<std::string>& origins);

}  // namespace kavrel
