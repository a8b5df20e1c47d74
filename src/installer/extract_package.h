// Extracting the downloaded package into a fresh staging directory.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "installer/random_access_file.h"
#include "installer/reuse_plan.h"
#include "platform/temp_dir.h"
#include "support/error.h"

namespace kavrel {

// Creates a ".kavrelgame-install-" directory in `work_dir` and extracts every entry of the ZIP
// archive `zip_path` below its "Game" subdirectory, in central-directory order, under the entry
// name rule of join_entry_name; lifts the contents of a top-level "GameSetup" folder one level up
// (a package wholly inside that folder is written there at once, with the same result); checks that `start_path` names an x86 start executable in the tree. Returns the staging
// directory, or an error after which the staging directory is gone.
Result<TempDir> extract_package(std::u16string_view zip_path, std::u16string_view work_dir,
                                std::string_view start_path);

// The same from an archive file already open: one that is still arriving (arriving_archive), whose
// reads wait for their bytes. Its central directory is read before the staging directory is made.
// While `still_arriving` says so, fewer entries are extracted at once.
Result<TempDir> extract_package(std::shared_ptr<const RandomAccessFile> archive, std::function<bool()> still_arriving,
                                std::u16string_view work_dir, std::string_view start_path);

// The same, with the file entries `reuse` names (plan_reuse of this archive) never read from it:
// each is placed from the old game by a hard link, or by a copy where the system refuses the link,
// once checked to be the file the plan read; a changed one fails the install with
// "旧游戏文件在安装期间被改动：{}" and the old game is left as it was. Every other rule holds as
// above, for both kinds of file.
Result<TempDir> extract_package(std::shared_ptr<const RandomAccessFile> archive, std::function<bool()> still_arriving,
                                std::u16string_view work_dir, std::string_view start_path, const ReusePlan& reuse);

}  // namespace kavrel
