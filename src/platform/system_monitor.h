// The system's slim lock and condition variable for every monitor of the program
// (support/monitor.h says why the standard library's are too slow under Wine).
#pragma once

namespace kavrel {

// Installs the system monitor; called first thing by each Windows entry that moves data between
// threads.
void use_system_monitors();

}  // namespace kavrel
