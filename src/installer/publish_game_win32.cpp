/*
 * Exchanges two directory trees by renames, leaving after each step a state that
 * recover_stale_dirs can judge by which names exist. A parked tree with no game directory is moved
 * back; with both present, only the marker lets the staging directory be deleted. A failed swap
 * tries to undo the parking before it reports.
 */
#include <windows.h>

#include "installer/publish_game.h"
#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/link_guard.h"
#include "platform/long_path.h"
#include "platform/move_entry.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"
#include "support/on_disk_names.h"
#include "support/pause_point.h"
#include "support/utf16.h"
#include "support/windows_path.h"

namespace kavrel {
Status publish_game(TempDir& staging, std::u16string_view game_dir) {
  const std::u16string previous = path_join(staging.path(), previous_game_name);
  const std::u16string staged = path_join(staging.path(), staged_game_name);

  pause_point("publish.before_park");
  if (path_exists(game_dir)) {
    // A Game the player moved elsewhere and linked back cannot be swapped safely (Wine would move
    // the folder it leads to, and leave the link): stop before anything moves.
    auto link = is_link(game_dir);
    if (link && *link) {
      staging.release();
      return Error(format("游戏目录是指向其他位置的链接，为免改动那里的文件，未更新游戏：{}", to_utf8_lossy(game_dir)));
    }
    // A failed link check counts as a failed parking, so an unjudged directory is never renamed.
    Status parked = link ? rename_entry(game_dir, previous) : Status(link.take_error());
    if (!parked) {
      staging.release();
      return Error(format("暂存旧游戏目录失败：{}", to_utf8_lossy(game_dir)), parked.take_error());
    }
  }
  pause_point("publish.after_park");

  Status swapped = move_entry(staged, game_dir);
  if (swapped) {
    pause_point("publish.after_swap");
    const std::u16string marker = path_join(staging.path(), published_marker_name);
    UniqueHandle file(CreateFileW(win32_path(marker).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      // Read before release(), whose own system calls could overwrite the last error.
      Error cause = last_os_error();
      staging.release();
      return Error("标记游戏发布完成失败", std::move(cause));
    }
    // Opened without sharing, the marker could not be deleted while this handle is open.
    file.reset();
    pause_point("publish.after_marker");
    staging.release();
    return success();
  }

  Error swap_error = swapped.take_error();
  // False on a first installation, where nothing was parked.
  if (path_exists(previous)) {
    if (Status restored = rename_entry(previous, game_dir); !restored) {
      staging.close_lock();
      const std::u16string kept = staging.keep();
      // Without the lock file, recover_entry only tries RemoveDirectoryW, which fails on a
      // directory that is not empty, so both trees survive later starts.
      DeleteFileW(win32_path(path_join(kept, temp_dir_lock_name)).c_str());
      return Error(format("替换游戏目录失败：{}；恢复旧目录失败：{}；旧目录保留在 {}", swap_error.text(),
                          restored.error().text(), to_utf8_lossy(kept)));
    }
  }
  staging.release();
  return Error("替换游戏目录失败", std::move(swap_error));
}

}  // namespace kavrel
