// File-system calls the launcher makes, with system errors as values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kavrel {

// Creates the directory and any missing parents; an existing directory is fine.
Status create_directories(std::u16string_view path);

// Removes the directory if it is empty; reports whether it is gone.
bool remove_empty_directory(std::u16string_view path);

// Reads a whole file of at most `max_bytes`, opened for reading while others may read, write and
// delete it. A larger file, or one that grows past the cap while it is read, is refused with
// "文件过大：{} 字节，上限 {} 字节" before more than the cap is held in memory.
Result<std::string> read_whole_file(std::u16string_view path, std::uint64_t max_bytes);

// Whether anything (file, folder, link) answers to the path.
bool path_exists(std::u16string_view path);

// Whether the path names an existing regular file, following links (a directory does not count;
// a path that cannot be examined, or a dangling link, counts as absent).
bool is_regular_file(std::u16string_view path);

}  // namespace kavrel
