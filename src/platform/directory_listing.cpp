/*
 * Walks one folder through a single find handle. Opening it already reads an entry into found_, so
 * next() hands that one out before asking the system for more.
 */
#include "platform/directory_listing.h"

#include "platform/system_error.h"

namespace kavrel {

Result<DirectoryListing> list_directory(const std::wstring& dir) {
  DirectoryListing listing;
  listing.find_.reset(FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &listing.found_,
                                       FindExSearchNameMatch, nullptr, 0));
  if (!listing.find_) return last_os_error();
  return listing;
}

Result<std::optional<DirectoryEntry>> DirectoryListing::next() {
  while (find_) {
    if (!std::exchange(first_read_, false) && !FindNextFileW(find_.get(), &found_)) {
      const DWORD code = GetLastError();
      // Closing the handle here makes later calls skip the loop; the code was saved first because
      // the close may change the last error.
      find_.reset();
      if (code == ERROR_NO_MORE_FILES) break;
      return os_error(code);
    }
    const std::wstring_view name = found_.cFileName;
    if (name == L"." || name == L"..") continue;
    return std::optional<DirectoryEntry>(DirectoryEntry{name, found_.dwFileAttributes});
  }
  return std::optional<DirectoryEntry>();
}

}  // namespace kavrel
