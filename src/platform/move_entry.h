// Renames inside the installation's folders: links are never moved, held entries are waited for.
#pragma once

#include <string_view>

#include "support/error.h"

namespace kavrel {

// Renames `from` to `to` within one volume; an existing `to` is never replaced. A link is refused
// before anything moves, since Wine would move its target and leave the link behind:
// "拒绝移动链接，以免移动其指向的文件：{}" with `from`. A rename refused because another program holds
// the entry (or, on Windows, a file inside a folder) is tried again for about 2 s; then the last
// system error.
Status move_entry(std::u16string_view from, std::u16string_view to);

// The same for a `from` already known not to be a link.
Status rename_entry(std::u16string_view from, std::u16string_view to);

// The refusal of a link, as move_entry words it.
Error link_refused(std::u16string_view from);

}  // namespace kavrel
