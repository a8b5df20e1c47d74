// Updates to the window from other threads. Posting never blocks; updates apply in posting order.
#pragma once

#include <functional>
#include <string_view>
#include <variant>

#include "progress/pipeline_reporter.h"
#include "support/overloaded.h"
#include "ui/ui_update.h"

namespace kavrel {

class UiBridge final : public PipelineReporter {
 public:
  // Hands one update to the event loop; never blocks. The window's poster holds only a weak handle
  // to the window and gives every update its own copy of it.
  using Poster = std::function<void(UiUpdate)>;
  // Writes one diagnostic line to the standard error stream.
  using DiagnosticWriter = std::function<void(std::string_view)>;

  UiBridge(Poster poster, DiagnosticWriter diagnostics)
      : poster_(std::move(poster)), diagnostics_(std::move(diagnostics)) {}

  // Without a poster the update is discarded.
  void post(UiUpdate update) const {
    if (poster_) poster_(std::move(update));
  }

  // Progress goes to the window, diagnostic lines to standard error.
  void report(const DownloadEvent& event) const override {
    std::visit(Overloaded{
                   [this](const DownloadProgress& p) {
                     post(UiUpdate{UiUpdate::Progress{p}});
                   },
                   [this](const DiagnosticLine& d) {
                     if (diagnostics_) diagnostics_(d.text);
                   },
               },
               event);
  }
  void extracting(std::uint64_t package_size) const override { post(UiUpdate{UiUpdate::Extracting{package_size}}); }
  void close() const override { post(UiUpdate{UiUpdate::Close{}}); }

 private:
  Poster poster_;
  DiagnosticWriter diagnostics_;
};

}  // namespace kavrel
