// A folder's entries, one at a time, from one find handle: what the deletion, the merge and the
// recovery walk.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.h"
#include "support/error.h"

namespace kavrel {

// One entry as the listing read it. `name` lives until the next call of `next()`.
struct DirectoryEntry {
  std::wstring_view name;
  DWORD attributes = 0;

  bool directory() const { return attributes & FILE_ATTRIBUTE_DIRECTORY; }
};

class DirectoryListing {
 public:
  // The next entry, "." and ".." left out; none after the last. A system error ends the listing:
  // later calls give none.
  Result<std::optional<DirectoryEntry>> next();

 private:
  friend Result<DirectoryListing> list_directory(const std::wstring& dir);
  DirectoryListing() = default;

  UniqueFindHandle find_;
  WIN32_FIND_DATAW found_;
  bool first_read_ = true;  // found_ holds the entry the opening read
};

// Opens the listing of the folder `dir`, a path in the form for Windows calls. Error: the system
// error of the opening.
Result<DirectoryListing> list_directory(const std::wstring& dir);

}  // namespace kavrel
