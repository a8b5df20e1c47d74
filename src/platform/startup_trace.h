// Start-up timing for tools/bench: with the environment variable KAVREL_TRACE_STARTUP set, each
// step writes "startup: <step> <ms>" to standard error, the milliseconds counted from the process's
// creation; "installing-shown" marks the first frame of the installation's stage on screen. Without
// it a step costs one test of a flag read once.
#pragma once

namespace kavrel {

// `step` is a short name without spaces, such as "config" or "first-frame".
void trace_startup(const char* step);

}  // namespace kavrel
