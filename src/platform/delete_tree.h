// Deleting a directory tree the launcher made: read-only files go too, links are not followed.
#pragma once

#include <string_view>

#include "support/error.h"

namespace kavrel {

// Deletes `path` and everything below it. Read-only files and directories lose that attribute
// first. A directory symbolic link or junction is removed itself, never descended into, so a link
// planted in a tree cannot make this delete what it points at. Works past MAX_PATH. Goes on after
// a failure and returns the first system error; a path that does not exist is success.
Status delete_tree(std::u16string_view path);

}  // namespace kavrel
