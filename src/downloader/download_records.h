// The records the download engine shares with the HTTP transport and the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "downloader/network/failure_code.h"
#include "support/error.h"
#include "support/io_error.h"

namespace kavrel {

// The outcome of a network step that did not succeed: what happened as a code (failure_code.h)
// for code to decide by, and as a message chain for people to read.
struct DownloadFailure {
  FailureCode code;
  Error error;
  bool retryable = false;
  std::chrono::milliseconds retry_after{0};  // zero unless the server asked for a delay

  static DownloadFailure make(FailureCode code, Error error, bool retryable,
                              std::chrono::milliseconds retry_after = std::chrono::milliseconds{0}) {
    return DownloadFailure{code, std::move(error), retryable, retry_after};
  }
  // The whole chain, outermost first, joined by ": ".
  std::string text() const { return error.text(); }
};

// What one attempt records for its diagnostic line.
struct AttemptTrace {
  std::optional<std::uint64_t> expected;
  std::uint64_t downloaded = 0;
  std::vector<std::string> origins;
  std::optional<std::uint16_t> status;
};

// What is measured and reported while bytes arrive.
struct DownloadProgress {
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
  std::uint64_t speed = 0;  // bytes per second since the previous report

  bool operator==(const DownloadProgress&) const = default;
};

struct DiagnosticLine {
  std::string text;
};

// What the engine hands to its event sink.
using DownloadEvent = std::variant<DownloadProgress, DiagnosticLine>;

// Receives the engine's events synchronously, on the thread that made them.
using DownloadEventSink = std::function<void(const DownloadEvent&)>;

// Whether a system error of this kind is worth another attempt.
bool is_retryable_kind(IoErrorKind kind);

}  // namespace kavrel
