#include "window_phase_win32.h"

namespace kavrel {

// The window arrives with the window work; until then a run whose configuration loads ends here.
Status run_window_phase(LaunchContext) { return success(); }

}  // namespace kavrel
