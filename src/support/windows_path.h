// The Windows path rules on UTF-16 paths: prefixes, joining and the parent of a path.
// Both '\' and '/' separate components, except inside a verbatim ("\\?\") path, where only '\' does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel {

enum class PathPrefixKind {
  None,
  Verbatim,      // \\?\name
  VerbatimUnc,   // \\?\UNC\server\share
  VerbatimDisk,  // \\?\C:
  Device,        // \\.\name
  Unc,           // \\server\share
  Disk,          // C:
};

struct PathPrefix {
  PathPrefixKind kind = PathPrefixKind::None;
  std::size_t length = 0;  // code units of the path that the prefix takes
};

bool is_path_separator(char16_t c);

// The prefix that `path` begins with, if any.
PathPrefix path_prefix(std::u16string_view path);

// Whether `path` names the same place whatever the current directory and drive: it has a prefix,
// and a drive ("C:") is followed by a separator.
bool is_absolute_path(std::u16string_view path);

// `appended` joined onto `base`. An appended path with a prefix replaces the base; one that begins
// with a separator keeps only the base's prefix; otherwise one backslash goes between them unless
// the base is empty, ends in a separator or is a bare drive ("C:"). `appended` is copied unchanged.
std::u16string path_join(std::u16string_view base, std::u16string_view appended);

// `path` without its last component (trailing separators ignored), keeping the root:
// "C:\launcher.exe" gives "C:\", "name" gives "". No parent (nullopt) for an empty path or one
// that is only a prefix and root, such as "C:\" or "\\server\share\".
std::optional<std::u16string> path_parent(std::u16string_view path);

}  // namespace kavrel
