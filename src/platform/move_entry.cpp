/*
 * Renames entries with MoveFileExW. move_entry first has is_link examine the source and stops at a
 * link; rename_entry does the rename and the retries without that check.
 */
#include "platform/move_entry.h"

#include <windows.h>

#include "platform/link_guard.h"
#include "platform/long_path.h"
#include "platform/system_error.h"
#include "support/format.h"
#include "support/held_file_patience.h"
#include "support/utf16.h"

namespace kavrel {

Error link_refused(std::u16string_view from) {
  return Error(format("拒绝移动链接，以免移动其指向的文件：{}", to_utf8_lossy(from)));
}

Status rename_entry(std::u16string_view from, std::u16string_view to) {
  const std::wstring source = win32_path(from), target = win32_path(to);
  HeldFilePatience patience;
  // Flags of 0 make the call fail on an existing target and on another volume, where it would have
  // to copy. The error code is read at once, before another call can change it.
  const std::uint32_t code = patience.run(
      [&]() -> std::uint32_t { return MoveFileExW(source.c_str(), target.c_str(), 0) ? 0 : GetLastError(); });
  if (code != 0) return os_error(code);
  return success();
}

Status move_entry(std::u16string_view from, std::u16string_view to) {
  KAVREL_TRY_ASSIGN(auto link, is_link(from));
  if (link) return link_refused(from);
  return rename_entry(from, to);
}

}  // namespace kavrel
