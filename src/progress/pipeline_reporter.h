// How the worker pipeline tells the outside world what it is doing. The window implements it
// (ui/ui_bridge.h), tests record through it; it lives with the events it carries, so the window
// knows nothing of the pipeline or the engine.
#pragma once

#include <cstdint>

#include "progress/download_event.h"

namespace kavrel {

class PipelineReporter {
 public:
  virtual ~PipelineReporter() = default;

  // The download's event sink: progress for the window, diagnostic lines for standard error.
  // Called from the worker and the download threads; never blocks.
  virtual void report(const DownloadEvent& event) const = 0;
  // The package is complete; the installation begins.
  virtual void extracting(std::uint64_t package_size) const = 0;
  // The job has ended, whatever its result.
  virtual void close() const = 0;
};

}  // namespace kavrel
