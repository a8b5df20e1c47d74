#include "app/paths.h"

#include <cstdint>

#include "support/hex.h"
#include "support/on_disk_names.h"
#include "support/unicode.h"
#include "support/utf16.h"
#include "support/windows_path.h"

namespace kavrel {
namespace {

// FNV-1a, 64 bits, one step per UTF-16 code unit.
std::uint64_t fnv1a_utf16(std::u16string_view units) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (char16_t unit : units) {
    hash ^= unit;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

}  // namespace

std::u16string instance_marker_name(std::u16string_view work_dir) {
  // The marker must not depend on letter case: the same directory reached as D:\Games and
  // d:\games is one installation. Unpaired surrogates are hashed as U+FFFD, as the text reads.
  const std::u16string lowered = to_lower_full(to_utf16(to_utf8_lossy(work_dir)));
  std::uint64_t hash = fnv1a_utf16(lowered);
  return to_utf16("KavrelGameDownloader.Instance." + to_hex(hash, HexLetters::Upper, 16));
}

Result<LauncherPaths> derive_launcher_paths(std::u16string_view exe_path, std::u16string_view temp_dir) {
  std::optional<std::u16string> parent = path_parent(exe_path);
  if (!parent) return Error("下载器路径缺少父目录");
  LauncherPaths p;
  p.launcher_dir = std::move(*parent);
  p.game_dir = path_join(p.launcher_dir, game_dir_name);
  p.work_dir = path_join(p.launcher_dir, work_dir_name);
  p.cache_dir = path_join(path_join(temp_dir, cache_dir_parent_name), cache_dir_name);
  p.instance_marker = instance_marker_name(p.work_dir);
  p.lock_file = path_join(p.work_dir, instance_lock_name);
  p.config_file = path_join(p.launcher_dir, config_file_name);
  return p;
}

}  // namespace kavrel
