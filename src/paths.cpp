/*
 * Derives the launcher's locations from the executable path and the temporary directory by string
 * work alone, without touching the disk. work_dir has to be set before the marker and the lock
 * file, which are both built from it.
 */
#include "paths.h"

#include "support/format.h"
#include "support/utf16.h"

namespace kavrel {
// Provisional joining (a backslash between base and name); the full Windows rules replace it.
std::u16string join_path(std::u16string_view base, std::u16string_view name) {
  std::u16string out(base);
  if (!out.empty() && out.back() != u'\\' && out.back() != u'/') out += u'\\';
  out += name;
  return out;
}

std::u16string instance_marker_name(std::u16string_view work_dir) {
  // FNV-1a with 64 bits, but fed whole UTF-16 units instead of bytes, so a bytewise implementation
  // gives other values.
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (char16_t unit : work_dir) {
    // Folds ASCII letters only, so C:\Apps and c:\apps yield the same marker.
    const char16_t lower = (unit >= u'A' && unit <= u'Z') ? unit + 32 : unit;
    hash ^= lower;
    hash *= 0x100000001B3ull;
  }
  static const char digits[] = "0123456789ABCDEF";
  std::string id(16, '0');
  // Fills from the last digit backwards, which keeps leading zeros and a fixed width of 16.
  for (int i = 15; i >= 0; --i, hash >>= 4) id[i] = digits[hash & 0xF];
  return to_utf16("KavrelGameDownloader.Instance." + id);
}

Result<LauncherPaths> derive_launcher_paths(std::u16string_view exe_path, std::u16string_view temp_dir) {
  const auto cut = exe_path.find_last_of(u"\\/");
  if (cut == std::u16string_view::npos) return Error("下载器路径缺少父目录");
  LauncherPaths p;
  // The separator itself is dropped: C:\Apps\run.exe gives C:\Apps.
  p.launcher_dir = std::u16string(exe_path.substr(0, cut));
  p.game_dir = join_path(p.launcher_dir, u"Game");
  p.work_dir = join_path(p.launcher_dir, u".kavrelgame-work");
  p.cache_dir = join_path(join_path(temp_dir, u"kavrelgame"), u"downloader");
  p.instance_marker = instance_marker_name(p.work_dir);
  p.lock_file = join_path(p.work_dir, u".instance.lock");
  p.config_file = join_path(p.launcher_dir, u"config/config.json");
  return p;
}

}  // namespace kavrel
