// What the download engine hands to its event sink: progress for the window, diagnostic lines for
// standard error.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "progress/download_progress.h"

namespace kavrel {

struct DiagnosticLine {
  std::string text;
};

using DownloadEvent = std::variant<DownloadProgress, DiagnosticLine>;

// Receives the engine's events synchronously, on the thread that made them.
using DownloadEventSink = std::function<void(const DownloadEvent&)>;

}  // namespace kavrel
