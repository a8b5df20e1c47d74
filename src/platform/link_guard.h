// Links in the folders the launcher moves and deletes: recognised before anything acts on them.
//
// Windows marks symbolic links and junctions with the reparse-point attribute, and removing one
// removes the link itself. Wine shows a Unix symbolic link to a file as a plain file and one to a
// folder as a reparse-point folder; deleting or moving either acts on its *target*, even through a
// handle opened with FILE_FLAG_OPEN_REPARSE_POINT. What shows both is the final path of a handle
// opened on the entry without following where the system allows: on the entry itself it is the
// entry's own path, through a link it is somewhere else.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/handle.h"
#include "support/error.h"

namespace kavrel {

// The flags that open an entry itself where the system allows (any kind, links not followed).
inline constexpr DWORD entry_itself_flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The handle's final path ("\\?\C:\..."), or empty when the system cannot tell.
std::wstring final_path_of(HANDLE handle);

// The final path of the folder `path` (a Windows-call path), or empty when it cannot be told.
std::wstring final_path_of(const std::wstring& path);

// Whether a handle whose final path is `final` is the entry `name` of the folder whose final path
// is `parent_final`. Without either final path nothing can be told, and the attribute decides.
bool is_entry_itself(std::wstring_view final, std::wstring_view parent_final, std::wstring_view name);

// Whether `path` is a link of either kind (two handles: the entry and its folder). A missing entry
// is not; an entry that cannot be examined is the system error.
Result<bool> is_link(std::u16string_view path);

// The same for the entry `name` of a folder whose final path is known (one handle). `path` is in
// the form for Windows calls, `attributes` are the listing's.
Result<bool> is_link_in(const std::wstring& path, std::wstring_view name, DWORD attributes,
                        std::wstring_view parent_final);

}  // namespace kavrel
