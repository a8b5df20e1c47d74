#include "platform/delete_tree.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "platform/directory_listing.h"
#include "platform/link_guard.h"
#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"
#include "support/held_file_patience.h"
#include "support/joined_thread.h"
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

// Threads that delete a tree's files once the walk has listed them: each deletion is a few round
// trips to the system, mostly waiting, and several at a time overlap well. A tree with fewer files
// than kFilesPerThread per thread is deleted on the calling thread alone.
constexpr unsigned kDeletionThreads = 4;
constexpr std::size_t kFilesPerThread = 32;
constexpr std::size_t kNoFolder = static_cast<std::size_t>(-1);

// What a part of the deletion left behind; `seq` numbers are the walk's order, so that the first
// error and the first link are those a plain walk would have met first.
struct Tally {
  std::size_t failures = 0;  // entries left behind, links included
  std::size_t links = 0;
  std::size_t error_seq = kNoFolder, link_seq = kNoFolder;
  DWORD first_error = 0;
  std::wstring first_link;

  void error(std::size_t seq, DWORD code) {
    ++failures;
    if (seq < error_seq) error_seq = seq, first_error = code;
  }
  void link(std::size_t seq, const std::wstring& path) {
    ++failures;
    ++links;
    if (seq < link_seq) link_seq = seq, first_link = path;
  }
  void add(const Tally& other) {
    failures += other.failures;
    links += other.links;
    if (other.error_seq < error_seq) error_seq = other.error_seq, first_error = other.first_error;
    if (other.link_seq < link_seq) link_seq = other.link_seq, first_link = other.first_link;
  }
};

// A deletion in two steps: a walk that checks and lists every folder and notes the files, then the
// files deleted (on several threads for a large tree) and the folders removed, deepest first.
class TreeDeletion {
 public:
  explicit TreeDeletion(PatienceSleeper& sleeper, bool pause_after_first_file = false)
      : sleeper_(sleeper), patience_(sleeper), pause_after_first_file_(pause_after_first_file) {}

  // One entry, `name` in the folder whose final path is `parent_final` (the walk's folder `parent`,
  // or none). Paths are in the form for Windows calls (extended-length when needed), so every child
  // path built from them is too.
  void entry(const std::wstring& path, std::wstring_view name, DWORD attributes, std::wstring_view parent_final,
             std::size_t parent = kNoFolder) {
    const std::size_t seq = seq_++;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      files_.push_back({path, path.size() - name.size(), attributes, parent, seq, std::wstring(parent_final)});
      return;
    }
    UniqueHandle handle;
    const DWORD opened = patience_.run([&]() -> std::uint32_t {
      handle.reset(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                               entry_itself_flags, nullptr));
      return handle ? 0 : GetLastError();
    });
    // Missing: gone already, or a link to nothing (Wine cannot open one), which has nothing to lose.
    if (!handle) return note(seq, opened, parent);
    const std::wstring final = final_path_of(handle.get());
    if (!is_entry_itself(final, parent_final, name)) {
      tally_.link(seq, path);
      return mark_failed(parent);
    }
    handle.reset();
    const std::size_t folder = folders_.size();
    folders_.push_back({path, attributes, parent, false});
    // A link the handle is on (Windows' junctions and directory links) is removed, not entered.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) contents(path, final, {}, folder);
    folders_[folder].seq = seq_++;  // removed after everything in it
    removal_order_.push_back(folder);
  }

  // The entries of the folder `dir` (final path `dir_final`) but those named in `skip`.
  void contents(const std::wstring& dir, std::wstring_view dir_final, std::initializer_list<std::wstring_view> skip = {},
                std::size_t folder = kNoFolder) {
    auto listing = list_directory(dir);
    if (!listing) return note(seq_++, listing.error(), folder);
    for (;;) {
      auto found = listing->next();
      if (!found) return note(seq_++, found.error(), folder);
      if (!*found) return;
      const std::wstring_view name = (*found)->name;
      bool skipped = false;
      for (std::wstring_view s : skip) skipped = skipped || name == s;
      if (skipped) continue;
      std::wstring child = dir;
      child += L'\\';
      child += name;
      entry(child, name, (*found)->attributes, dir_final, folder);
    }
  }

  // Deletes what the walk has noted so far: the files, then the folders, deepest first.
  void finish() {
    delete_files();
    for (std::size_t f : removal_order_) {
      const Folder& folder = folders_[f];
      const DWORD code = remove_directory(folder.path, folder.attributes, !folder.failed_below);
      note(folder.seq, code, folder.parent);
    }
    files_.clear();
    folders_.clear();
    removal_order_.clear();
  }

  // Removes the folder `path` (whose contents are gone when `contents_gone`); 0 or the system error.
  DWORD remove_directory(const std::wstring& path, DWORD attributes, bool contents_gone) {
    if (attributes & FILE_ATTRIBUTE_READONLY)
      SetFileAttributesW(path.c_str(), (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) | FILE_ATTRIBUTE_NORMAL);
    // Windows keeps a deleted file's name until its last holder closes it, so a folder whose
    // contents are all deleted may read as not empty for that moment.
    return patience_.run_while(
        [&]() -> std::uint32_t { return RemoveDirectoryW(path.c_str()) ? 0 : GetLastError(); },
        [&](std::uint32_t c) { return is_held_file_error(c) || (contents_gone && c == ERROR_DIR_NOT_EMPTY); });
  }

  void note_removal(const std::wstring& path, DWORD attributes) { note(seq_++, remove_directory(path, attributes, true)); }

  bool clean() const { return tally_.failures == 0; }

  Status result() const {
    if (tally_.links > 0) {
      std::string text = format("未删除链接，以免删除其指向的文件：{}", display(tally_.first_link));
      if (tally_.links > 1) text += format("（共 {} 个）", tally_.links);
      return Error(std::move(text));
    }
    if (tally_.error_seq != kNoFolder) return os_error(tally_.first_error);
    return success();
  }

 private:
  struct Folder {
    std::wstring path;
    DWORD attributes;
    std::size_t parent;
    bool failed_below;  // something in it is left
    std::size_t seq = 0;
  };
  struct File {
    std::wstring path;
    std::size_t name_at;  // where its name begins in `path`
    DWORD attributes;
    std::size_t folder;
    std::size_t seq;
    std::wstring parent_final;
    bool failed = false;
  };

  void delete_files() {
    const unsigned wanted =
        static_cast<unsigned>(std::min<std::size_t>(kDeletionThreads, files_.size() / kFilesPerThread));
    std::vector<JoinedThread> threads;
    threads.reserve(wanted);
    std::vector<Tally> tallies(std::max(wanted, 1u));
    std::atomic<std::size_t> next{0};
    auto work = [&](Tally& tally) {
      HeldFilePatience patience(sleeper_);  // each thread waits on its own, the threads at the same time
      for (std::size_t i; (i = next.fetch_add(1)) < files_.size();) {
        try {
          delete_file(files_[i], patience, tally);
        } catch (const std::bad_alloc&) {  // a path's final form: this thread must not end the process
          tally.error(files_[i].seq, ERROR_NOT_ENOUGH_MEMORY);
          files_[i].failed = true;
        }
      }
    };
    for (unsigned t = 1; t < wanted; ++t) {
      Result<JoinedThread> started = start_joined_thread([&work, &tally = tallies[t]] { work(tally); });
      if (!started) break;  // the threads there are share the work
      threads.push_back(std::move(*started));
    }
    work(tallies[0]);
    // What escapes a thread is not read: a file it left makes its folder's removal fail, and that
    // is reported.
    for (JoinedThread& thread : threads) thread.join();
    for (const Tally& tally : tallies) tally_.add(tally);
    for (const File& file : files_)
      if (file.failed) mark_failed(file.folder);
  }

  // A file is deleted through the very handle that was checked: nothing can swap a link in between.
  void delete_file(File& file, HeldFilePatience& patience, Tally& tally) {
    UniqueHandle handle;
    const DWORD opened = patience.run([&]() -> std::uint32_t {
      handle.reset(CreateFileW(file.path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all,
                               nullptr, OPEN_EXISTING, entry_itself_flags, nullptr));
      return handle ? 0 : GetLastError();
    });
    if (!handle) {
      if (!is_missing(opened)) tally.error(file.seq, opened), file.failed = true;
      return;
    }
    if (!handle_is_entry_itself(handle.get(), file.parent_final, std::wstring_view(file.path).substr(file.name_at))) {
      tally.link(file.seq, file.path);
      file.failed = true;
      return;
    }
    if (file.attributes & FILE_ATTRIBUTE_READONLY) {
      FILE_BASIC_INFO basic{};  // zero times: left as they are
      basic.FileAttributes =
          (file.attributes & kSettableAttributes) ? file.attributes & kSettableAttributes : FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(handle.get(), FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    const DWORD code = patience.run([&]() -> std::uint32_t {
      return SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition, sizeof disposition)
                 ? 0
                 : GetLastError();
    });
    handle.reset();
    if (code != 0 && !is_missing(code)) {
      tally.error(file.seq, code);
      file.failed = true;
    }
    if (code == 0 && pause_after_first_file_.exchange(false)) pause_point("release.after_first_file");
  }

  void note(std::size_t seq, DWORD code, std::size_t folder = kNoFolder) {
    if (code == 0 || is_missing(code)) return;
    tally_.error(seq, code);
    mark_failed(folder);
  }
  void note(std::size_t seq, const Error& listing_error, std::size_t folder) {
    note(seq, listing_error.os_code().value_or(ERROR_GEN_FAILURE), folder);
  }

  void mark_failed(std::size_t folder) {
    for (; folder != kNoFolder && !folders_[folder].failed_below; folder = folders_[folder].parent)
      folders_[folder].failed_below = true;
  }

  PatienceSleeper& sleeper_;
  HeldFilePatience patience_;
  std::atomic<bool> pause_after_first_file_;
  std::size_t seq_ = 0;
  std::vector<File> files_;
  std::vector<Folder> folders_;
  std::vector<std::size_t> removal_order_;  // folders, each after everything in it
  Tally tally_;
};

}  // namespace

Status delete_tree(std::u16string_view path) {
  const DWORD attributes = GetFileAttributesW(trimmed(to_wide(to_extended_length(path))).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    return is_missing(code) ? success() : Status(os_error(code));
  }
  return delete_listed_tree(path, attributes, thread_sleeper());
}

Status delete_listed_tree(std::u16string_view path, DWORD attributes, PatienceSleeper& sleeper) {
  const std::wstring target = trimmed(to_wide(to_extended_length(path)));
  const auto [parent, name] = split(target);
  TreeDeletion deletion(sleeper);
  deletion.entry(target, name, attributes, parent.empty() ? std::wstring() : final_path_of(parent));
  deletion.finish();
  return deletion.result();
}

Status delete_locked_directory(std::u16string_view dir, UniqueHandle lock, std::u16string_view lock_name,
                               std::u16string_view marker_name) {
  const std::wstring target = trimmed(to_wide(to_extended_length(dir)));
  const std::wstring lock_file = to_wide(lock_name), marker = to_wide(marker_name);
  const std::wstring target_final = final_path_of(target);
  TreeDeletion deletion(thread_sleeper(), /*pause_after_first_file=*/true);
  deletion.contents(target, target_final, {lock_file, marker});
  deletion.finish();
  // The marker and the lock go only once nothing else is left: the recovery reads both.
  auto last = [&](const std::wstring& name) {
    const std::wstring path = target + L'\\' + name;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) deletion.entry(path, name, attributes, target_final);
    deletion.finish();
  };
  if (deletion.clean()) last(marker);
  lock.reset();
  if (deletion.clean()) {
    pause_point("release.after_marker");
    last(lock_file);
  }
  if (deletion.clean()) {
    const DWORD attributes = GetFileAttributesW(target.c_str());
    deletion.note_removal(target, attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes);
  }
  return deletion.result();
}

}  // namespace kavrel
