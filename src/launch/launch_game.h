// Starting the game through the Windows shell with the launcher's own arguments (Windows only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kavrel {

// Success once the shell has accepted the start request; the game is not waited for.
Status launch_game(std::u16string_view path, const std::vector<std::u16string>& launch_args);

}  // namespace kavrel
