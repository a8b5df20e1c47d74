// Where an entry of a game package lies in the installed tree: the entry name rule of
// join_entry_name, then the lift of a top-level "GameSetup" folder one level up. The extraction and
// the reuse of the installed game's files both place entries by these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrel {

// A form of a path under which every spelling the file system takes for the same file meets:
// names compare without case on Windows and under Wine.
std::wstring name_key(const std::u16string& path);

// Whether `name` (one component) is "GameSetup" in any letter case.
bool is_setup_folder_name(const std::u16string& name);

// The first name below `root` in `target` (a path join_entry_name made from `root`), or empty.
std::u16string first_name_below(const std::u16string& root, const std::u16string& target);

// `target` (a path join_entry_name made from `root`) as the lift leaves it: root\GameSetup\a → root\a;
// any other path as it is.
std::u16string lifted_entry_path(const std::u16string& root, const std::u16string& target);

// The path below `root` of the package entry `name` (UTF-8) once installed, or nothing when the
// entry name rule refuses the name.
std::optional<std::u16string> installed_entry_path(const std::u16string& root, std::string_view name);

}  // namespace kavrel
