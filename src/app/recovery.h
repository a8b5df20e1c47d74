// Recovery of what interrupted runs left behind in a directory.
#pragma once

#include <string>

#include "support/error.h"

namespace kavrel {

// Finishes or undoes interrupted exchanges of the game directory and removes abandoned temporary
// directories under `dir`. `game_dir` is the installation the exchanges belong to.
Status recover_interrupted_installations(const std::u16string& dir, const std::u16string& game_dir);

}  // namespace kavrel
