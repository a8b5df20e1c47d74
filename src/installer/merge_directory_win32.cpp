#include <windows.h>

#include <string>
#include <vector>

#include "installer/merge_directory.h"
#include "platform/directory_listing.h"
#include "platform/file_system.h"
#include "platform/link_guard.h"
#include "platform/long_path.h"
#include "platform/move_entry.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"
#include "support/held_file_patience.h"
#include "support/utf16.h"
#include "support/windows_path.h"

namespace kavrel {
namespace {

struct Listed {
  std::u16string name;
  DWORD attributes = 0;
  bool directory() const { return attributes & FILE_ATTRIBUTE_DIRECTORY; }
};

// The whole listing first: entries are renamed out of the directory while it is processed.
Result<std::vector<Listed>> list_entries(std::u16string_view dir) {
  KAVREL_TRY_ASSIGN_WRAP(auto listing, list_directory(win32_path(dir)),
                         format("读取目录失败：{}", to_utf8_lossy(dir)));
  std::vector<Listed> listed;
  for (;;) {
    KAVREL_TRY_ASSIGN(const auto entry, listing.next());
    if (!entry) return listed;
    listed.push_back({from_wide(entry->name), entry->attributes});
  }
}

}  // namespace

Status merge_directory(std::u16string_view source, std::u16string_view target) {
  KAVREL_TRY_ASSIGN(const auto listed, list_entries(source));
  const std::wstring source_final = final_path_of(win32_path(source));
  for (const Listed& item : listed) {
    const std::u16string from = path_join(source, item.name);
    const std::u16string dest = path_join(target, item.name);
    // The extraction makes no links: one here was put there by someone else, and neither merging
    // through it nor moving it (Wine moves the target) is safe.
    KAVREL_TRY_ASSIGN(const bool link, is_link_in(win32_path(from), to_wide(item.name), item.attributes, source_final));
    if (link) return link_refused(from);
    if (item.directory()) {
      if (Status made = create_directories(dest); !made) return made;
      if (Status merged = merge_directory(from, dest); !merged) return merged;
      const std::wstring emptied = win32_path(from);
      HeldFilePatience patience;
      if (const std::uint32_t code = patience.run([&]() -> std::uint32_t {
            return RemoveDirectoryW(emptied.c_str()) ? 0 : GetLastError();
          }))
        return os_error(code);
      continue;
    }
    if (GetFileAttributesW(win32_path(dest).c_str()) != INVALID_FILE_ATTRIBUTES)
      return Error(format("游戏 ZIP 与现有文件冲突：{}", to_utf8_lossy(dest)));
    if (Status moved = rename_entry(from, dest); !moved) return moved;
  }
  return success();
}

}  // namespace kavrel
