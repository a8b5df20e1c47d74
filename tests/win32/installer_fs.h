// Helpers for the installer tests: held files, stale and staged directories, and the file helpers.
#pragma once

#include <windows.h>

#include <string>

#include "platform/temp_dir.h"
#include "platform/wide.h"
#include "test_files.h"

namespace kavrel::test {

// An open handle that lets others read and write but not delete or rename: what a running game's
// open file or a shell window on a folder does to a rename.
inline HANDLE hold_without_delete_share(const std::wstring& path) {
  return CreateFileW(lp(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A staging directory as an interrupted run leaves it: a lock file nobody holds.
inline void make_stale(const std::wstring& dir) {
  make_dirs(dir);
  write_file(dir + L"\\.kavrelgame.lock", "");
}

// A staging directory in `work` as the extraction leaves it: a new game whose game.exe reads "new".
inline Result<TempDir> staging_with_new_game(const std::wstring& work) {
  auto made = create_temp_dir(from_wide(work), u".kavrelgame-install-");
  if (made && !write_file(to_wide(made->path()) + L"\\Game\\game.exe", "new")) return Error("cannot write the new game");
  return made;
}

}  // namespace kavrel::test
