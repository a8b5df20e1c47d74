// The launcher's directories, files and instance marker, derived once at startup.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace kavrel {

struct LauncherPaths {
  std::u16string launcher_dir;
  std::u16string game_dir;
  std::u16string work_dir;
  std::u16string cache_dir;
  std::u16string lock_file;
  std::u16string config_file;
  std::u16string instance_marker;  // "KavrelGameDownloader.Instance.{id}", without the NUL
};

// Everything derived from the executable's full path and the user's temporary directory.
// Fails with "下载器路径缺少父目录" when the executable's path has no parent.
Result<LauncherPaths> derive_launcher_paths(std::u16string_view exe_path, std::u16string_view temp_dir);

// The text of the instance marker for `work_dir`.
std::u16string instance_marker_name(std::u16string_view work_dir);

// Asks the system for the executable's path and the temporary directory (Windows only).
Result<LauncherPaths> resolve_launcher_paths();

}  // namespace kavrel
