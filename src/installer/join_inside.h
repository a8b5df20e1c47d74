// Joining a relative path that must stay strictly inside a base directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrel {

// `relative` joined onto `base`, or nothing when it could leave `base` or adds no name. Backslashes
// count as slashes; the path is split as Windows splits it; "." components are dropped; a drive or
// network prefix, a root or ".." anywhere refuses the path, and so does a path of nothing but ".".
// Used for GameInfo.start_path.
std::optional<std::u16string> join_inside(std::u16string_view base, std::u16string_view relative);

// join_inside for the name of a ZIP entry, which must also be a name Windows stores as written:
// refused as well are components holding NUL, a control character (1-31), a colon (an NTFS stream)
// or one of < > " | ? *; a component ending in a dot or a space (Windows drops those, so two names
// would meet in one file); and reserved device names (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 and
// COM/LPT with a superscript digit 1-3), in any letter case, with or without an extension.
std::optional<std::u16string> join_entry_name(std::u16string_view base, std::u16string_view name);

// Whether `component` (one path component) is a name the entry rule refuses.
bool is_unsafe_entry_component(std::u16string_view component);

}  // namespace kavrel
