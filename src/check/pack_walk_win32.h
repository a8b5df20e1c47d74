// The game folder as the package's entries (check/package_layout.h), refused where the launcher
// would refuse to install it.
#pragma once

#include <string_view>
#include <vector>

#include "check/package_layout.h"
#include "support/error.h"

namespace kavrel {

// "GameSetup/" and every folder and file below `folder`, in the package's order. Refused ("无法打包：..."):
// a name join_entry_name refuses, a link of either kind (never followed), two names of one folder
// that differ only in letter case, a name that is not valid Unicode, and a top-level "GameSetup",
// which the installation would merge with the package's own top folder.
Result<std::vector<PackItem>> list_pack_items(std::u16string_view folder);

}  // namespace kavrel
