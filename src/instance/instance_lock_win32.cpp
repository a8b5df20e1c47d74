#include "instance/instance_lock_win32.h"

#include "instance/instance_activation_win32.h"
#include "instance/instance_lock_policy.h"
#include "platform/file_system.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"

namespace kavrel {

Result<InstanceLockOutcome> acquire_instance_lock(const std::u16string& work_dir,
                                                  const std::u16string& lock_file,
                                                  const std::u16string& instance_marker) {
  const std::wstring lock_path = to_wide(lock_file);
  UniqueHandle handle;
  Result<LockVerdict> verdict = run_lock_attempts([&]() -> Status {
    KAVREL_TRY_WRAP(create_directories(work_dir), format("创建下载器工作目录失败：{}", to_utf8_lossy(work_dir)));
    // Share mode 0 is the lock itself; OPEN_ALWAYS keeps whatever a killed copy left in the file.
    handle.reset(CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return last_os_error();
    return success();
  });
  if (!verdict) return verdict.take_error();
  if (*verdict == LockVerdict::AnotherCopy) {
    activate_running_instance(instance_marker);
    return InstanceLockOutcome{AnotherInstanceRuns{}};
  }
  return InstanceLockOutcome{InstanceLock{std::move(handle), lock_file, work_dir}};
}

void release_instance_lock(InstanceLock lock) {
  lock.handle.reset();
  // A work_dir whose lock file could not be deleted is not empty anyway; leave it alone.
  if (DeleteFileW(to_wide(lock.lock_file).c_str())) remove_empty_directory(lock.work_dir);
}

}  // namespace kavrel
