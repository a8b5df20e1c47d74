/*
 * Gives its caller a successful status without doing any work.
 */
#include "launcher_win32.h"

namespace kavrel {

Status run_launcher() { return success(); }

}  // namespace kavrel
