// Moving the contents of one directory into another, for the lift of a top-level "GameSetup" folder.
#pragma once

#include <string_view>

#include "support/error.h"

namespace kavrel {

// Moves everything in `source` into `target`: a directory that `target` lacks is renamed into place
// whole, once nothing below it is a link; one that `target` has is merged (filled recursively, then
// removed from `source`); other entries are renamed into place. A link is refused before it moves,
// with move_entry's words. An existing name in `target` for a non-directory fails with
// "游戏 ZIP 与现有文件冲突：{}"; an unreadable `source` with "读取目录失败：{}"; other failures are
// the bare system error.
Status merge_directory(std::u16string_view source, std::u16string_view target);

}  // namespace kavrel
