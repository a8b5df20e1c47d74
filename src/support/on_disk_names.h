// The names the launcher gives to what it keeps on disk, each spelled here once: the recovery at a
// later start finds leftovers by exactly these names.
#pragma once

#include <string_view>

namespace kavrel {

// Beside the launcher's executable.
inline constexpr std::u16string_view game_dir_name = u"Game";
inline constexpr std::u16string_view work_dir_name = u".kavrelgame-work";
inline constexpr std::u16string_view config_file_name = u"config/config.json";  // the slash as written

// Inside the work directory.
inline constexpr std::u16string_view instance_lock_name = u".instance.lock";

// The download cache: the user's temporary directory, then these two.
inline constexpr std::u16string_view cache_dir_parent_name = u"kavrelgame";
inline constexpr std::u16string_view cache_dir_name = u"downloader";

// Private temporary directories (a prefix and a random suffix) and the lock file inside each.
inline constexpr std::u16string_view download_dir_prefix = u".kavrelgame-download-";
inline constexpr std::u16string_view install_dir_prefix = u".kavrelgame-install-";
inline constexpr std::u16string_view temp_dir_lock_name = u".kavrelgame.lock";

// Inside a download directory: the package, and the cache file's prefix until it is complete.
inline constexpr std::u16string_view package_file_name = u"GameSetup.zip";
inline constexpr std::u16string_view cache_temp_prefix = u".tmp";

// Inside a staging directory: the extracted tree, the old installation parked during the swap,
// and the marker written once the new tree is in place.
inline constexpr std::u16string_view staged_game_name = game_dir_name;
inline constexpr std::u16string_view previous_game_name = u"PreviousGame";
inline constexpr std::u16string_view published_marker_name = u".kavrelgame.published";

// A top-level folder of the package whose contents are lifted one level up.
inline constexpr std::u16string_view game_setup_folder = u"GameSetup";

}  // namespace kavrel
