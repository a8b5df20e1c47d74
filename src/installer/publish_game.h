// Replacing the installed game with the tree extracted into a staging directory.
#pragma once

#include <string_view>

#include "platform/temp_dir.h"
#include "support/error.h"

namespace kavrel {

// Parks `game_dir` (if anything has that name) as `staging`\PreviousGame, renames `staging`\Game to
// `game_dir`, writes the marker `staging`\.kavrelgame.published and releases `staging`. The order
// is what the recovery of a later start relies on after a crash. On failure `staging` is released,
// except when neither the new tree could be moved in nor the old one back: then it is kept, without
// its lock file, holding both, and the message names it. A `game_dir` that is a link is refused
// before anything moves ("游戏目录是指向其他位置的链接，为免改动那里的文件，未更新游戏：{}"), and
// renames refused by a holder are tried again for about 2 s.
Status publish_game(TempDir& staging, std::u16string_view game_dir);

}  // namespace kavrel
