// Named points in the installation where a test can stop the process, to see what a crash at that
// moment leaves on disk and what the next start makes of it.
//
// Two ways in, both inert in the product:
// - In-process tests set a hook with `set_pause_point_hook`; it is called with the point's name.
// - A build compiled with KAVREL_TEST_PAUSE_POINTS defined also honours the environment variable
//   KAVREL_TEST_PAUSE_AT=<name>: on reaching that point the process writes "kavrel-paused: <name>"
//   and a line feed to standard error and waits until it is killed, as a crash would leave it;
//   with KAVREL_TEST_RESUME_WHEN=<path> also set, it goes on once that file exists, so that a test
//   can act at that moment (hold a file, say). The product build ignores both variables.
//
// The points: "temp_dir.after_parent" (a temporary directory's parent made, no candidate tried yet)
// and "temp_dir.after_create" (the directory made, its lock file not yet), then in the order a publication and a recovery reach them:
//   "publish.before_park"      before game_dir is renamed into the staging directory
//   "publish.after_park"       old installation parked as PreviousGame, new tree still in staging
//   "publish.after_swap"       new tree in game_dir, no marker yet
//   "publish.after_marker"     marker written, staging directory not yet deleted
//   "release.after_first_file" a temporary directory's release has deleted its first file
//   "release.after_marker"     the same release has deleted all but the lock file (marker last)
//   "recover.after_lock"       a stale directory's lock file is open, nothing changed yet
//   "recover.after_restore"    PreviousGame renamed back to game_dir, directory not yet deleted
#pragma once

#include <string_view>

namespace kavrel {

using PausePointHook = void (*)(std::string_view name);

// Replaces the hook (null: none). Tests only; not synchronised, set it before the code runs.
void set_pause_point_hook(PausePointHook hook);

// Reached at the named point.
void pause_point(std::string_view name);

}  // namespace kavrel
