// Paths longer than MAX_PATH reach the file system through the extended-length form ("\\?\").
// Messages keep showing the path as it was joined; only the call into Windows sees the long form.
#pragma once

#include <string>
#include <string_view>

namespace kavrel {

// The extended-length form of `path`: "\\?\C:\..." for a drive path, "\\?\UNC\server\share\..."
// for a network path. The path is made full first (GetFullPathNameW: slashes become backslashes,
// "." and ".." are resolved as Windows would resolve them anyway). A path that already carries a
// verbatim or device prefix is returned unchanged.
std::u16string to_extended_length(std::u16string_view path);

// The form to hand to a file-system call: `path` itself while it is short enough for every call
// (CreateDirectoryW allows MAX_PATH - 12), else its extended-length form.
std::wstring win32_path(std::u16string_view path);

}  // namespace kavrel
