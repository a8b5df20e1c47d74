// Links in the folders the launcher moves and deletes: recognised before anything acts on them.
//
// Windows marks symbolic links and junctions with the reparse-point attribute, and removing one
// removes the link itself. Wine shows a Unix symbolic link to a file as a plain file and one to a
// folder as a reparse-point folder; deleting or moving either acts on its *target*, even through a
// handle opened with FILE_FLAG_OPEN_REPARSE_POINT. What shows both is the final path of a handle
// opened on the entry without following where the system allows: on the entry itself it is the
// entry's own path, through a link it is somewhere else.
//
// A file with several names (hard links) is an ordinary file: each name is the file itself, and
// deleting one leaves the others and the data. Under Wine its final path is the name it was opened
// by. What NTFS answers is not tried here, and it may be another of its names; there, a handle
// opened without following carries the reparse attribute for every link of Windows, so a file
// without it and with more than one name is taken as itself whatever its final path says. Under
// Wine that cannot be told: a Unix link to a file with two names shows a plain file, two names and
// another final path.
#pragma once

#include <windows.h>

#include <cstdint>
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

// What a handle opened on an entry without following shows about it.
struct EntryFacts {
  bool reparse_point = false;     // its attributes carry FILE_ATTRIBUTE_REPARSE_POINT
  bool final_is_its_name = true;  // is_entry_itself of its final path
  std::uint32_t names = 1;        // its number of links (names); folders have 1
  bool wine = false;              // running_under_wine
};

// Whether those facts make the entry a link (see above).
bool is_link_by(const EntryFacts& facts);

// is_entry_itself for a handle opened on an entry with entry_itself_flags, where another name of a
// hard-linked file counts as the entry itself on Windows (see above).
bool handle_is_entry_itself(HANDLE handle, std::wstring_view parent_final, std::wstring_view name);

// Whether `path` is a link of either kind (two handles: the entry and its folder). A missing entry
// is not; an entry that cannot be examined is the system error.
Result<bool> is_link(std::u16string_view path);

// The same for the entry `name` of a folder whose final path is known (one handle). `path` is in
// the form for Windows calls, `attributes` are the listing's.
Result<bool> is_link_in(const std::wstring& path, std::wstring_view name, DWORD attributes,
                        std::wstring_view parent_final);

}  // namespace kavrel
