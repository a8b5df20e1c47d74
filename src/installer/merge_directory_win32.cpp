#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "installer/merge_directory.h"
#include "installer/ordered_work.h"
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

// Threads that check a folder's files for links before it moves whole. Each check is a handle, its
// final path and a close, mostly waiting on the system: a few at a time overlap well.
constexpr unsigned kLinkCheckThreads = 4;

struct FileBelow {
  std::wstring path;  // in the form for Windows calls
  std::wstring name;
  DWORD attributes;
  std::size_t parent;  // index into the folders' final paths
};

// One file's link check, on a worker thread.
class CheckFile final : public OrderedJob {
 public:
  CheckFile(const FileBelow& file, const std::wstring& parent_final) : file_(file), parent_final_(parent_final) {}

  Status run(std::span<std::byte>) override {
    KAVREL_TRY_ASSIGN(const bool link, is_link_in(file_.path, file_.name, file_.attributes, parent_final_));
    if (link) return link_refused(from_wide(file_.path));
    return success();
  }

 private:
  const FileBelow& file_;
  const std::wstring& parent_final_;
};

// Refuses a link anywhere below `dir` (itself checked by the caller): the folders one by one while
// they are listed, whose final paths their entries are checked against, then the files in parallel.
// A rename of the whole folder would carry a link along unseen; this finds what the entry-by-entry
// merge would have refused, before anything moves.
Status refuse_links_below(const std::u16string& dir) {
  std::vector<std::wstring> folder_finals{final_path_of(win32_path(dir))};
  std::vector<std::u16string> folders{dir};
  std::vector<FileBelow> files;
  for (std::size_t f = 0; f < folders.size(); ++f) {
    KAVREL_TRY_ASSIGN(auto listed, list_entries(folders[f]));
    for (Listed& item : listed) {
      std::u16string path = path_join(folders[f], item.name);
      std::wstring name = to_wide(item.name);
      if (!item.directory()) {
        files.push_back({win32_path(path), std::move(name), item.attributes, f});
        continue;
      }
      KAVREL_TRY_ASSIGN(const bool link, is_link_in(win32_path(path), name, item.attributes, folder_finals[f]));
      if (link) return link_refused(path);
      folder_finals.push_back(final_path_of(win32_path(path)));
      folders.push_back(std::move(path));
    }
  }
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kLinkCheckThreads);
  return run_ordered(files.size(), OrderedWorkOptions{threads, threads * 4, 0},
                     [&](std::size_t i, JobsInFlight&) -> Result<std::unique_ptr<OrderedJob>> {
                       return std::unique_ptr<OrderedJob>(
                           std::make_unique<CheckFile>(files[i], folder_finals[files[i].parent]));
                     });
}

bool is_missing(std::u16string_view path) {
  if (GetFileAttributesW(win32_path(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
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
      // Nothing of that name in `target`: one rename gives what merging it entry by entry would.
      if (is_missing(dest)) {
        KAVREL_TRY(refuse_links_below(from));
        KAVREL_TRY(rename_entry(from, dest));
        continue;
      }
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
