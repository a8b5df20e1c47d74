// File-system calls the launcher makes, with system errors as values.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace kavrel {

// Creates the directory and any missing parents; an existing directory is fine.
Status create_directories(std::u16string_view path);

// Removes the directory if it is empty; reports whether it is gone.
bool remove_empty_directory(std::u16string_view path);

// Reads a whole file, opened for reading while others may read, write and delete it.
Result<std::string> read_whole_file(std::u16string_view path);

// Whether the path names an existing regular file, following links (a directory does not count;
// a path that cannot be examined, or a dangling link, counts as absent).
bool is_regular_file(std::u16string_view path);

}  // namespace kavrel
