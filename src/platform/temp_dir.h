// Private temporary directories with a lock file their owner keeps open while it lives.
// The header is free of Windows headers so that portable code can hold a TempDir.
#pragma once

#include <string>
#include <string_view>

#include "platform/kernel_handle.h"
#include "support/error.h"

namespace kavrel {

// A directory "<parent>\<prefix><six random characters>" holding ".kavrelgame.lock", open for
// reading and writing with no sharing: the recovery at startup can open it only once the owner is
// gone. Released exactly once, by `release()` or the destructor: unless it was kept, the directory
// is deleted with everything in it, the publication marker and the lock file last (the lock is
// closed just before), so that whatever an interruption or a held file leaves still has its lock
// and the recovery of a later start finishes the job. A failed deletion is one diagnostic line.
class TempDir {
 public:
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // The directory, absolute.
  const std::u16string& path() const { return path_; }
  // Marks the directory to be left in place on release; returns its path. The lock stays open
  // until `close_lock()` or the release.
  const std::u16string& keep();
  bool kept() const { return keep_; }
  // Closes the lock handle now (the lock file itself stays).
  void close_lock();
  bool lock_open() const { return static_cast<bool>(lock_); }
  // Deletes the directory unless kept, then closes the lock, as above. Later calls do nothing.
  void release();

 private:
  friend Result<TempDir> create_temp_dir(std::u16string_view parent, std::u16string_view prefix);
  TempDir(std::u16string path, UniqueHandle lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  std::u16string path_;
  UniqueHandle lock_;  // the lock file; none once closed
  bool keep_ = false;
  bool released_ = false;
};

// Creates `parent` with its missing ancestors, then a new directory named `prefix` and six random
// characters in it (a relative parent is resolved against the current directory), with its lock
// file. Errors: "创建临时目录父目录失败：{}", "创建临时目录失败：{}" (parent paths),
// "临时目录父目录在创建期间被移除", "创建临时目录锁失败".
Result<TempDir> create_temp_dir(std::u16string_view parent, std::u16string_view prefix);

}  // namespace kavrel
