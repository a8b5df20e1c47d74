/*
 * Makes an exclusively opened file stand for the running copy. Acquiring creates the directory,
 * then opens the file with share mode 0; the returned InstanceLock carries the handle, and the
 * lock lasts as long as that handle stays open. Releasing undoes the steps in reverse.
 */
#include "instance_lock_win32.h"

#include "platform/file_system.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"

namespace kavrel {

// Provisional: takes the lock without retries or activation of the running copy.
Result<InstanceLockOutcome> acquire_instance_lock(const std::u16string& work_dir,
                                                  const std::u16string& lock_file,
                                                  const std::u16string&) {
  if (Status made = create_directories(work_dir); !made)
    return Error(format("创建下载器工作目录失败：{}", to_utf8_lossy(work_dir)), std::move(made).error());
  HANDLE h = CreateFileW(to_wide(lock_file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) return InstanceLockOutcome{AnotherInstanceRuns{}};
    return Error("获取下载器实例锁失败", last_os_error());
  }
  return InstanceLockOutcome{InstanceLock{UniqueHandle(h), lock_file, work_dir}};
}

void release_instance_lock(InstanceLock lock) {
  // The handle has to go first: while it is open without sharing, DeleteFileW fails and the
  // directory keeps its file.
  lock.handle.reset();
  if (DeleteFileW(to_wide(lock.lock_file).c_str())) remove_empty_directory(lock.work_dir);
}

}  // namespace kavrel
