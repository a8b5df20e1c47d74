// The launcher's main routine: startup, the window phase and shutdown.
#pragma once

#include "support/error.h"

namespace kavrel {

// Runs the whole launcher and gives the process's exit status. Startup failures are shown in the
// error dialog and end with 0; an error returned here is a failure of the window phase (exit
// status 1, no dialog).
Result<int> run_launcher();

}  // namespace kavrel
