// Bringing the running copy's window to the front, found by its instance marker property.
#pragma once

#include <string>

namespace kavrel {

// Searches the top-level windows for a visible one carrying the marker, about two seconds at most;
// restores it when minimised and brings it to the foreground. Gives up silently.
void activate_running_instance(const std::u16string& instance_marker);

}  // namespace kavrel
