#include "app/launcher_win32.h"

#include <variant>

#include "app/command_line.h"
#include "config/config.h"
#include "platform/error_dialog.h"
#include "support/error_captions.h"
#include "instance/instance_lock_win32.h"
#include "app/paths.h"
#include "platform/file_system.h"
#include "installer/recover_stale_dirs.h"
#include "platform/standard_error.h"
#include "platform/startup_trace.h"
#include "app/window_phase_win32.h"

namespace kavrel {
namespace {

// A startup failure: the dialog, then a normal end (the caller releases what it holds).
Result<int> startup_failure(const Error& error) {
  show_error_dialog(kStartupFailureCaption, error);
  return 0;
}

// Steps after the lock: cache directory, recovery, configuration, then the window phase.
Result<int> run_locked(LaunchContext context) {
  const LauncherPaths& paths = context.paths;
  if (Status made = create_directories(paths.cache_dir); !made)
    return startup_failure(Error("创建游戏下载缓存目录失败", made.take_error()));

  for (const std::u16string* dir : {&paths.launcher_dir, &paths.work_dir, &paths.cache_dir}) {
    if (Status recovered = recover_stale_dirs(*dir, paths.game_dir, write_stderr_line); !recovered)
      return startup_failure(recovered.error());
  }
  trace_startup("recovery");

  Result<GameInfo> game = load_config(paths.config_file);
  if (!game) return startup_failure(game.error());
  context.game = std::move(game).value();
  trace_startup("config");

  return run_window_phase(std::move(context));
}

}  // namespace

Result<int> run_launcher() {
  Result<LauncherPaths> paths = resolve_launcher_paths();
  if (!paths) return startup_failure(paths.error());

  LaunchContext context;
  context.paths = std::move(paths).value();
  context.launch_args = collect_launch_args();

  Result<InstanceLockOutcome> lock = acquire_instance_lock(
      context.paths.work_dir, context.paths.lock_file, context.paths.instance_marker);
  if (!lock) return startup_failure(lock.error());
  if (std::holds_alternative<AnotherInstanceRuns>(lock.value())) return 0;
  trace_startup("instance-lock");

  // The lock is held to the very end of every path from here, the startup dialog included.
  InstanceLock held = std::get<InstanceLock>(std::move(lock).value());
  Result<int> result = run_locked(std::move(context));
  release_instance_lock(std::move(held));
  return result;
}

}  // namespace kavrel
