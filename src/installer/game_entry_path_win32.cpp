#include <windows.h>

#include "installer/game_entry_path.h"
#include "installer/join_inside.h"
#include "platform/wide.h"
#include "support/on_disk_names.h"
#include "support/utf16.h"

namespace kavrel {

// Folded both ways, so that a character whose upper and lower forms do not map back (the Kelvin
// sign, the long s) meets its partners.
std::wstring name_key(const std::u16string& path) {
  std::wstring key = to_wide(path);
  if (!key.empty()) {
    CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
    CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
  }
  return key;
}

bool is_setup_folder_name(const std::u16string& name) {
  return !name.empty() && name_key(name) == name_key(std::u16string(game_setup_folder));
}

std::u16string first_name_below(const std::u16string& root, const std::u16string& target) {
  if (target.size() <= root.size() + 1) return {};
  const std::u16string below = target.substr(root.size() + 1);
  return below.substr(0, below.find(u'\\'));
}

std::u16string lifted_entry_path(const std::u16string& root, const std::u16string& target) {
  const std::u16string first = first_name_below(root, target);
  if (!is_setup_folder_name(first)) return target;
  return root + target.substr(root.size() + 1 + first.size());
}

std::optional<std::u16string> installed_entry_path(const std::u16string& root, std::string_view name) {
  auto target = join_entry_name(root, to_utf16(name));
  if (!target) return std::nullopt;
  return lifted_entry_path(root, *target);
}

}  // namespace kavrel
