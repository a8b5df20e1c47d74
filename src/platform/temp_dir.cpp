/*
 * Creates a uniquely named directory with a lock file inside it and hands both to a TempDir, which
 * deletes them on release unless told to keep them. create_temp_dir makes the parent, lets
 * try_candidates claim a free name and then opens the lock; a parent that vanishes, or a new
 * directory lost before its lock exists, sends it back to the top of its loop. Moving a TempDir
 * passes on the duty to release through released_.
 */
#include <windows.h>

#include <vector>

#include "platform/delete_tree.h"
#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/long_path.h"
#include "platform/os_random.h"
#include "platform/standard_error.h"
#include "platform/system_error.h"
#include "platform/temp_dir.h"
#include "platform/wide.h"
#include "support/format.h"
#include "support/on_disk_names.h"
#include "support/pause_point.h"
#include "support/temp_names.h"
#include "support/utf16.h"
#include "support/windows_path.h"

namespace kavrel {
namespace {

Result<std::u16string> current_directory() {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return last_os_error();
    // On success the call returns the length without the terminator, so n is below the buffer
    // size; when the buffer is too small it returns the size needed, terminator included. A path
    // of 300 units first gives 301 against 261, then 300 against 301. It loops because another
    // thread may change the directory between two calls.
    if (n < buffer.size()) return from_wide(std::wstring_view(buffer.data(), n));
    buffer.resize(n);
  }
}

bool is_name_taken(DWORD code) {
  // ERROR_FILE_EXISTS and WSAEADDRINUSE are what other creators report for the same situation.
  return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS || code == WSAEADDRINUSE;
}

bool is_not_found(DWORD code) { return code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND; }

enum class PassEnd { Created, ParentMissing, Failed };

struct PassResult {
  PassEnd end;
  std::u16string path;           // the created directory
  std::optional<Error> failure;  // when failed
};

// One pass over the candidate names: until one can be created or something else goes wrong.
PassResult try_candidates(const std::u16string& parent, std::u16string_view prefix) {
  PassResult result{PassEnd::Failed, {}, {}};
  // The callback returns true to be given another name and false to stop, with the outcome left in
  // result.
  Status searched = search_temp_names(parent, prefix, os_random_u64, [&](std::u16string& candidate) {
    if (CreateDirectoryW(win32_path(candidate).c_str(), nullptr)) {
      result = {PassEnd::Created, std::move(candidate), {}};
      return false;
    }
    const DWORD code = GetLastError();
    if (is_name_taken(code)) return true;
    if (is_not_found(code))
      result = {PassEnd::ParentMissing, {}, {}};
    else
      result = {PassEnd::Failed, {}, Error(to_utf8_lossy(candidate), os_error(code))};
    return false;
  });
  // An error of the search itself replaces whatever the callback stored.
  if (!searched) return {PassEnd::Failed, {}, searched.take_error()};
  return result;
}

}  // namespace

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)),
      lock_(std::move(other.lock_)),
      keep_(other.keep_),
      released_(std::exchange(other.released_, true)) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far must be released before its path and lock are overwritten.
    release();
    path_ = std::move(other.path_);
    lock_ = std::move(other.lock_);
    keep_ = other.keep_;
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

TempDir::~TempDir() { release(); }

const std::u16string& TempDir::keep() {
  keep_ = true;
  return path_;
}

void TempDir::close_lock() {
  lock_.reset();
}

void TempDir::release() {
  if (released_) return;
  released_ = true;
  if (keep_) return close_lock();
  // What cannot be deleted keeps its lock file, so the recovery of a later start finds it.
  if (Status deleted = delete_locked_directory(path_, std::move(lock_), temp_dir_lock_name, published_marker_name);
      !deleted)
    write_stderr_line(format("清理临时目录失败：{}，{}", to_utf8_lossy(path_), deleted.error().text()));
}

Result<TempDir> create_temp_dir(std::u16string_view parent_in, std::u16string_view prefix) {
  const std::string parent_text = to_utf8_lossy(parent_in);
  std::u16string parent(parent_in);
  int retries_left = 3;
  // The second pass recreates a parent that disappeared after create_directories; a second
  // disappearance ends in the error after the loop.
  for (int pass = 0; pass < 2; ++pass) {
    KAVREL_TRY_WRAP(create_directories(parent_in), format("创建临时目录父目录失败：{}", parent_text));
    pause_point("temp_dir.after_parent");
    if (!is_absolute_path(parent)) {
      KAVREL_TRY_ASSIGN_WRAP(const auto cwd, current_directory(), format("创建临时目录失败：{}", parent_text));
      parent = path_join(cwd, parent_in);
    }
    PassResult result = try_candidates(parent, prefix);
    if (result.end == PassEnd::ParentMissing) continue;
    if (result.end == PassEnd::Failed)
      return Error(format("创建临时目录失败：{}", parent_text), std::move(*result.failure));

    pause_point("temp_dir.after_create");
    const std::u16string lock_path = path_join(result.path, temp_dir_lock_name);
    UniqueHandle lock(CreateFileW(win32_path(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!lock) {
      const DWORD code = GetLastError();
      // The recovery of another launcher removed the still empty directory: another name.
      if (code == ERROR_PATH_NOT_FOUND && retries_left-- > 0) {
        // Undoes the loop's increment, so a lost directory uses up one of the three retries and
        // not a pass.
        --pass;
        continue;
      }
      (void)delete_tree(result.path);
      return Error("创建临时目录锁失败", os_error(code));
    }
    return TempDir(std::move(result.path), std::move(lock));
  }
  return Error("临时目录父目录在创建期间被移除");
}

}  // namespace kavrel
