// Recovery at startup of what interrupted runs left: abandoned temporary directories, and
// exchanges of the game directory that broke off.
#pragma once

#include <functional>
#include <string_view>

#include "support/error.h"

namespace kavrel {

// Receives one diagnostic line, without its line feed.
using DiagnosticLineWriter = std::function<void(std::string_view line)>;

// Looks at every ".kavrelgame-install-*" and ".kavrelgame-download-*" directory in `dir` whose
// ".kavrelgame.lock" can be opened without sharing (so no live launcher owns it): a staging
// directory whose old installation was parked while `game_dir` is missing gives it back; one whose
// exchange cannot be judged (no marker) loses only its lock file; everything else is deleted.
// Problems are written as lines to `write_line`; the only error is a failed restoration,
// "恢复异常中断的旧游戏失败：{}".
Status recover_stale_dirs(std::u16string_view dir, std::u16string_view game_dir,
                          const DiagnosticLineWriter& write_line);

}  // namespace kavrel
