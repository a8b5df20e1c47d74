#include <windows.h>

#include "installer/publish_game.h"
#include "installer/recover_stale_dirs.h"
#include "platform/delete_tree.h"
#include "platform/directory_listing.h"
#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/link_guard.h"
#include "platform/long_path.h"
#include "platform/move_entry.h"
#include "platform/system_error.h"
#include "platform/temp_dir.h"
#include "platform/wide.h"
#include "support/format.h"
#include "support/on_disk_names.h"
#include "support/pause_point.h"
#include "support/utf16.h"
#include "support/windows_path.h"

namespace kavrel {
namespace {

// One candidate directory. Returns the restoration error, if any.
std::optional<Error> recover_entry(const std::u16string& entry, bool staging, std::u16string_view game_dir,
                                   const DiagnosticLineWriter& write_line) {
  const std::u16string lock_path = path_join(entry, temp_dir_lock_name);
  UniqueHandle lock(CreateFileW(win32_path(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!lock) {
    // A directory without a lock file is not ours to judge, except an empty one: what a creation
    // or a deletion cut short between the directory and its lock leaves. Removing it can lose
    // nothing, and a creator that loses it this way takes another name.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) RemoveDirectoryW(win32_path(entry).c_str());
    return std::nullopt;
  }
  pause_point("recover.after_lock");

  const std::u16string previous = path_join(entry, previous_game_name);
  if (staging && path_exists(previous)) {
    if (!path_exists(game_dir)) {
      auto link = is_link(previous);
      if (link && *link) {
        // Moving it would move what it leads to: left for the user, like an exchange of unknown state.
        lock.reset();
        DeleteFileW(win32_path(lock_path).c_str());
        write_line(format("旧游戏目录是链接，未恢复：{}", to_utf8_lossy(previous)));
        return std::nullopt;
      }
      if (Status restored = link ? rename_entry(previous, game_dir) : Status(link.take_error()); !restored) {
        lock.reset();
        return Error(format("恢复异常中断的旧游戏失败：{}", to_utf8_lossy(previous)), restored.take_error());
      }
      pause_point("recover.after_restore");
    } else if (!path_exists(path_join(entry, published_marker_name))) {
      lock.reset();
      DeleteFileW(win32_path(lock_path).c_str());
      return std::nullopt;
    }
  }
  if (Status deleted = delete_locked_directory(entry, std::move(lock), temp_dir_lock_name, published_marker_name);
      !deleted)
    write_line(format("清理旧临时目录失败：{}，{}", to_utf8_lossy(entry), deleted.error().text()));
  return std::nullopt;
}

}  // namespace

Status recover_stale_dirs(std::u16string_view dir, std::u16string_view game_dir,
                          const DiagnosticLineWriter& write_line) {
  auto listing = list_directory(win32_path(dir));
  if (!listing) {
    write_line(format("扫描旧临时目录失败：{}，{}", to_utf8_lossy(dir), listing.error().text()));
    return success();
  }
  const std::wstring dir_final = final_path_of(win32_path(dir));
  for (;;) {
    auto found = listing->next();
    // The listing cannot go on past an entry it cannot read.
    if (!found) {
      write_line(format("读取旧临时目录条目失败：{}", found.error().text()));
      return success();
    }
    if (!*found) return success();
    const std::wstring_view name = (*found)->name;
    const std::u16string name16 = from_wide(name);
    const bool staging = name16.starts_with(install_dir_prefix);
    const bool download = name16.starts_with(download_dir_prefix);
    const DWORD attributes = (*found)->attributes;
    if ((staging || download) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      const std::u16string entry = path_join(dir, name16);
      // A link is never entered: its lock file and its contents are somebody else's.
      auto link = is_link_in(win32_path(entry), name, attributes, dir_final);
      if (link && !*link) {
        if (auto failed = recover_entry(entry, staging, game_dir, write_line)) return std::move(*failed);
      }
    }
  }
}

}  // namespace kavrel
