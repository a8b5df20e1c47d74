#include "platform/delete_tree.h"

#include <windows.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "platform/directory_listing.h"
#include "platform/link_guard.h"
#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"
#include "support/held_file_patience.h"
#include "support/pause_point.h"

namespace kavrel {
namespace {

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The attributes FILE_BASIC_INFO may set (the others describe the entry and are refused).
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY |
                                      FILE_ATTRIBUTE_OFFLINE;

// A path as people read it: without the extended-length prefix the calls needed.
std::string display(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + wide_to_utf8(path.substr(8));
  if (path.starts_with(L"\\\\?\\")) return wide_to_utf8(path.substr(4));
  return wide_to_utf8(path);
}

std::wstring trimmed(std::wstring path) {
  while (path.size() > 7 && path.back() == L'\\') path.pop_back();
  return path;
}

// The folder holding `path` and the entry's name in it.
std::pair<std::wstring, std::wstring_view> split(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L'\\');
  if (cut == std::wstring::npos) return {std::wstring(), path};
  return {path.substr(0, cut + 1), std::wstring_view(path).substr(cut + 1)};
}

class TreeDeletion {
 public:
  explicit TreeDeletion(bool pause_after_first_file = false) : pause_after_first_file_(pause_after_first_file) {}

  // One entry, `name` in the folder whose final path is `parent_final`. Paths are in the form for
  // Windows calls (extended-length when needed), so every child path built from them is too.
  void entry(const std::wstring& path, std::wstring_view name, DWORD attributes, std::wstring_view parent_final) {
    const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    // A file is deleted through the very handle that was checked: nothing can swap a link in
    // between. A directory is removed by name, which never reaches through a link on either system.
    const DWORD access = directory ? FILE_READ_ATTRIBUTES : DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    UniqueHandle handle;
    const DWORD opened = patience_.run([&]() -> std::uint32_t {
      handle.reset(CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING, entry_itself_flags, nullptr));
      return handle ? 0 : GetLastError();
    });
    // Missing: gone already, or a link to nothing (Wine cannot open one), which has nothing to lose.
    if (!handle) return note(opened);
    const std::wstring final = final_path_of(handle.get());
    if (!is_entry_itself(final, parent_final, name)) return leave_link(path);
    if (!directory) return delete_through(handle, attributes);
    handle.reset();
    const std::size_t failures_before = failures_;
    // A link the handle is on (Windows' junctions and directory links) is removed, not entered.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) contents(path, final);
    remove_directory(path, attributes, failures_ == failures_before);
  }

  // The entries of the folder `dir` (final path `dir_final`) but those named in `skip`.
  void contents(const std::wstring& dir, std::wstring_view dir_final, std::initializer_list<std::wstring_view> skip = {}) {
    auto listing = list_directory(dir);
    if (!listing) return note(listing.error());
    for (;;) {
      auto found = listing->next();
      if (!found) return note(found.error());
      if (!*found) return;
      const std::wstring_view name = (*found)->name;
      bool skipped = false;
      for (std::wstring_view s : skip) skipped = skipped || name == s;
      if (skipped) continue;
      std::wstring child = dir;
      child += L'\\';
      child += name;
      entry(child, name, (*found)->attributes, dir_final);
    }
  }

  void remove_directory(const std::wstring& path, DWORD attributes, bool contents_gone) {
    if (attributes & FILE_ATTRIBUTE_READONLY)
      SetFileAttributesW(path.c_str(), (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL);
    // Windows keeps a deleted file's name until its last holder closes it, so a folder whose
    // contents are all deleted may read as not empty for that moment.
    const DWORD code = patience_.run_while(
        [&]() -> std::uint32_t { return RemoveDirectoryW(path.c_str()) ? 0 : GetLastError(); },
        [&](std::uint32_t c) { return is_held_file_error(c) || (contents_gone && c == ERROR_DIR_NOT_EMPTY); });
    note(code);
  }

  bool clean() const { return failures_ == 0; }

  Status result() const {
    if (links_ > 0) {
      std::string text = format("未删除链接，以免删除其指向的文件：{}", display(first_link_));
      if (links_ > 1) text += format("（共 {} 个）", links_);
      return Error(std::move(text));
    }
    if (first_error_) return os_error(*first_error_);
    return success();
  }

 private:
  void delete_through(UniqueHandle& handle, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      FILE_BASIC_INFO basic{};  // zero times: left as they are
      basic.FileAttributes = (attributes & kSettableAttributes) ? attributes & kSettableAttributes : FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(handle.get(), FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    const DWORD code = patience_.run([&]() -> std::uint32_t {
      return SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition, sizeof disposition)
                 ? 0
                 : GetLastError();
    });
    handle.reset();
    note(code);
    if (code == 0 && pause_after_first_file_) {
      pause_after_first_file_ = false;
      pause_point("release.after_first_file");
    }
  }

  void note(DWORD code) {
    if (code == 0 || is_missing(code)) return;
    ++failures_;
    if (!first_error_) first_error_ = code;
  }
  void note(const Error& listing_error) { note(listing_error.os_code().value_or(ERROR_GEN_FAILURE)); }

  void leave_link(const std::wstring& path) {
    ++failures_;
    if (links_++ == 0) first_link_ = path;
  }

  HeldFilePatience patience_;
  bool pause_after_first_file_;
  std::size_t failures_ = 0;  // entries left behind, links included
  std::optional<DWORD> first_error_;
  std::size_t links_ = 0;
  std::wstring first_link_;
};

}  // namespace

Status delete_tree(std::u16string_view path) {
  const std::wstring target = trimmed(to_wide(to_extended_length(path)));
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    return is_missing(code) ? success() : Status(os_error(code));
  }
  const auto [parent, name] = split(target);
  TreeDeletion deletion;
  deletion.entry(target, name, attributes, parent.empty() ? std::wstring() : final_path_of(parent));
  return deletion.result();
}

Status delete_locked_directory(std::u16string_view dir, UniqueHandle lock, std::u16string_view lock_name,
                               std::u16string_view marker_name) {
  const std::wstring target = trimmed(to_wide(to_extended_length(dir)));
  const std::wstring lock_file = to_wide(lock_name), marker = to_wide(marker_name);
  const std::wstring target_final = final_path_of(target);
  TreeDeletion deletion(/*pause_after_first_file=*/true);
  deletion.contents(target, target_final, {lock_file, marker});
  // The marker and the lock go only once nothing else is left: the recovery reads both.
  auto last = [&](const std::wstring& name) {
    const std::wstring path = target + L'\\' + name;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) deletion.entry(path, name, attributes, target_final);
  };
  if (deletion.clean()) last(marker);
  lock.reset();
  if (deletion.clean()) last(lock_file);
  if (deletion.clean()) {
    const DWORD attributes = GetFileAttributesW(target.c_str());
    deletion.remove_directory(target, attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes, true);
  }
  return deletion.result();
}

}  // namespace kavrel
