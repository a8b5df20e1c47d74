// The window phase of the launcher: window, flags, worker, event loop, and the shutdown up to the
// release of the window. The caller holds the instance lock throughout and releases it afterwards.
#pragma once

#include "app/launch_context.h"
#include "support/error.h"

namespace kavrel {

// The exit status a run whose worker thread could not be started ends with: an abnormal end, no dialog.
inline constexpr int kWorkerNotStartedExitStatus = 101;

// The process's exit status: 0, or kWorkerNotStartedExitStatus. An error is a failure of the window.
Result<int> run_window_phase(LaunchContext context);

}  // namespace kavrel
