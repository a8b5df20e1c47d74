// The window phase of the launcher: window, flags, worker, event loop, and the shutdown up to the
// release of the window. The caller holds the instance lock throughout and releases it afterwards.
#pragma once

#include "app/launch_context.h"
#include "support/error.h"

namespace kavrel {

Status run_window_phase(LaunchContext context);

}  // namespace kavrel
