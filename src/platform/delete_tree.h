// Deleting a directory tree the launcher made: read-only files go too, links are never followed,
// files held for a moment by another program are waited for.
#pragma once

#include <string_view>

#include "platform/handle.h"
#include "support/error.h"
#include "support/held_file_patience.h"

namespace kavrel {

// Deletes `path` and everything below it. Read-only files and directories lose that attribute
// first. Nothing is deleted through a link: an entry whose handle leads elsewhere (a link the
// system follows, as Wine's are) is left where it is, with the folders holding it; a link the
// system can remove by itself (Windows' symbolic links and junctions) is removed without its
// target. A deletion refused because another program holds the entry is tried again for about
// 2 s over the whole tree. The folders are walked first, then the files deleted, a large tree's on
// several threads at once, then the folders removed. Works past MAX_PATH. Goes on after a failure;
// a link left makes the error "未删除链接，以免删除其指向的文件：{}" (the first the walk meets),
// otherwise the first system error in the walk's order is returned. A path that does not exist is
// success.
Status delete_tree(std::u16string_view path);

// The same for an entry whose attributes the caller read (as a directory listing gives them), the
// patience's waits made through `sleeper` (called from the deletion's threads at once). Windows'
// answers go through it: a junction is listed as a folder with the reparse-point attribute whose
// handle is on the junction itself.
Status delete_listed_tree(std::u16string_view path, DWORD attributes, PatienceSleeper& sleeper);

// Deletes a temporary directory whose lock file `lock_name` the caller holds open with `lock`, so
// that what an interruption or a failure leaves keeps its lock and a later start's recovery
// finishes the job: first everything but the lock and `marker_name` (while the lock stays open),
// then, once all of that is gone, the marker, then the lock (closed just before), then the
// directory; a stop between the last two ("release.after_marker") leaves the lock alone. The lock
// is closed on every path; the error is delete_tree's.
Status delete_locked_directory(std::u16string_view dir, UniqueHandle lock, std::u16string_view lock_name,
                               std::u16string_view marker_name);

}  // namespace kavrel
