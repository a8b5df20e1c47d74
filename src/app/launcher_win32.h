// The launcher's main routine: startup, the window phase and shutdown.
#pragma once

#include "support/error.h"

namespace kavrel {

// Runs the whole launcher. Startup failures are shown in the error dialog and count as success;
// an error returned here is a failure of the window phase (exit status 1, no dialog).
Status run_launcher();

}  // namespace kavrel
