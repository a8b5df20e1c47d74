#include <windows.h>

#include <string>
#include <vector>

#include "installer/merge_directory.h"
#include "platform/file_system.h"
#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"
#include "support/utf16.h"
#include "support/windows_path.h"

namespace kavrel {
namespace {

struct Listed {
  std::u16string name;
  bool directory = false;
};

// The whole listing first: entries are renamed out of the directory while it is processed.
Result<std::vector<Listed>> list_directory(std::u16string_view dir) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW((win32_path(dir) + L"\\*").c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE)
    return Error(format("读取目录失败：{}", to_utf8_lossy(dir)), last_os_error());
  std::vector<Listed> listed;
  for (;;) {
    const std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") {
      // A link to a directory is moved as it is, never merged through.
      const bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                             !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      listed.push_back({from_wide(name), directory});
    }
    if (!FindNextFileW(find, &entry)) {
      const DWORD code = GetLastError();
      FindClose(find);
      if (code != ERROR_NO_MORE_FILES) return os_error(code);
      return listed;
    }
  }
}

}  // namespace

Status merge_directory(std::u16string_view source, std::u16string_view target) {
  auto listed = list_directory(source);
  if (!listed) return std::move(listed).error();
  for (const Listed& item : *listed) {
    const std::u16string from = path_join(source, item.name);
    const std::u16string dest = path_join(target, item.name);
    if (item.directory) {
      if (Status made = create_directories(dest); !made) return made;
      if (Status merged = merge_directory(from, dest); !merged) return merged;
      if (!RemoveDirectoryW(win32_path(from).c_str())) return last_os_error();
      continue;
    }
    if (GetFileAttributesW(win32_path(dest).c_str()) != INVALID_FILE_ATTRIBUTES)
      return Error(format("游戏 ZIP 与现有文件冲突：{}", to_utf8_lossy(dest)));
    if (!MoveFileExW(win32_path(from).c_str(), win32_path(dest).c_str(), 0)) return last_os_error();
  }
  return success();
}

}  // namespace kavrel
