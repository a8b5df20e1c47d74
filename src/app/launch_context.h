// What the startup sequence has gathered by the time the window phase begins.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "app/paths.h"

namespace kavrel {

struct LaunchContext {
  LauncherPaths paths;
  std::vector<std::u16string> launch_args;
  GameInfo game;
};

}  // namespace kavrel
