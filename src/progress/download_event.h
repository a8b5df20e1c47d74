// The records the download engine shares with the window; the transport's records (the failure of
// a network step, the attempt's trace) are downloader/network/transport_records.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "downloader/network/transport_records.h"

namespace kavrel {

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

}  // namespace kavrel
