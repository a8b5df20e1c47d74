// What the placement of a reused file checks: that the old file is still the one the plan read.
#pragma once

#include <windows.h>

#include "installer/reuse_plan.h"

namespace kavrel {

OldFileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info);

// Whether `now` is the file `planned` describes, with the same size and last write.
bool is_unchanged(const OldFileStamp& now, const OldFileStamp& planned);

// Whether a hard link may give the reused file a second name: it shares the attributes, and a file
// the extraction makes has none but these (a read-only one would also have that attribute cleared
// in the old game by the deletion of the staging tree's copy of it).
bool may_hard_link(const OldFileStamp& stamp);

}  // namespace kavrel
