#include "check/pack_walk_win32.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <utility>

#include "installer/join_inside.h"
#include "platform/directory_listing.h"
#include "platform/link_guard.h"
#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"
#include "support/on_disk_names.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

// Names meet as the file system compares them: without case, folded both ways.
std::wstring case_key(std::wstring name) {
  if (!name.empty()) {
    CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
  }
  return name;
}

bool has_unpaired_surrogate(std::wstring_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

struct Child {
  std::string name;  // UTF-8
  std::wstring wide;
  DWORD attributes = 0;
};

Error refusal(const std::string& fault) { return Error(pack_refusal(fault)); }

// One folder's children in the order of their UTF-8 names, each one checked.
Result<std::vector<Child>> children_of(const std::wstring& dir, const std::string& relative) {
  const std::string shown_dir = relative.empty() ? "游戏文件夹" : relative.substr(0, relative.size() - 1);
  KAVREL_TRY_ASSIGN_WRAP(DirectoryListing listing, list_directory(dir),
                         pack_refusal(format("无法读取文件夹 {}", shown_dir)));
  std::vector<Child> children;
  for (;;) {
    KAVREL_TRY_ASSIGN(const std::optional<DirectoryEntry> entry, listing.next());
    if (!entry) break;
    if (has_unpaired_surrogate(entry->name))
      return refusal(format("{} 中有一个名字不是有效的 UTF-8", shown_dir));
    children.push_back(Child{to_utf8_lossy(from_wide(std::wstring(entry->name))), std::wstring(entry->name),
                             entry->attributes});
  }
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });

  const std::wstring parent_final = final_path_of(dir);
  std::map<std::wstring, std::string> seen;
  for (const Child& child : children) {
    const std::string shown = relative + child.name;
    if (is_unsafe_entry_component(from_wide(child.wide)))
      return refusal(format("{} 的名字启动器不会安装（Windows 不能照原样保存）", shown));
    const std::wstring key = case_key(child.wide);
    if (relative.empty() && key == case_key(to_wide(game_setup_folder)))
      return refusal(format("游戏文件夹的顶层不能有名为 {} 的项：安装时它会与包的顶层文件夹合并", child.name));
    if (auto [at, added] = seen.emplace(key, child.name); !added)
      return refusal(format("{} 与 {} 只有大小写不同，在 Windows 上是同一个文件", relative + at->second, shown));
    KAVREL_TRY_ASSIGN(const bool link, is_link_in(dir + L"\\" + child.wide, child.wide, child.attributes, parent_final));
    if (link) return refusal(format("{} 是链接；打包不跟随链接，请放入真正的文件或文件夹", shown));
  }
  return children;
}

}  // namespace

Result<std::vector<PackItem>> list_pack_items(std::u16string_view folder) {
  const std::string top = to_utf8_lossy(game_setup_folder) + "/";
  std::vector<PackItem> items{PackItem{top, {}, 0}};
  std::vector<std::pair<std::wstring, std::string>> pending{{win32_path(folder), ""}};
  while (!pending.empty()) {
    auto [dir, relative] = std::move(pending.back());
    pending.pop_back();
    while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
    KAVREL_TRY_ASSIGN(const std::vector<Child> children, children_of(dir, relative));
    for (const Child& child : children) {
      const std::wstring path = dir + L"\\" + child.wide;
      if (child.attributes & FILE_ATTRIBUTE_DIRECTORY) {
        items.push_back(PackItem{top + relative + child.name + "/", {}, 0});
        pending.emplace_back(path, relative + child.name + "/");
        continue;
      }
      WIN32_FILE_ATTRIBUTE_DATA data{};
      if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return Error(pack_refusal(format("无法读取 {}", relative + child.name)), last_os_error());
      const std::uint64_t size = static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
      items.push_back(PackItem{top + relative + child.name, from_wide(path), size});
    }
  }
  std::sort(items.begin(), items.end(), pack_order);
  return items;
}

}  // namespace kavrel
