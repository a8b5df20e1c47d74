// The records the HTTP transport fills for the download engine: the failure of a network step and
// what one attempt records for its diagnostic line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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
  std::optional<std::uint32_t> pieces_retried;  // a transfer in pieces: the retries of its pieces it took
  std::optional<std::uint32_t> pieces_refetched;  // and with checked pieces: the ranges fetched once more
};

// Whether a system error of this kind is worth another attempt.
bool is_retryable_kind(IoErrorKind kind);

}  // namespace kavrel
