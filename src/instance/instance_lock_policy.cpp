/*
 * Sorts failures to open the instance lock by OS error code, and repeats the attempt only while
 * the code says that the path or drive could not be found.
 */
#include "instance/instance_lock_policy.h"

namespace kavrel {

LockOpenFailure classify_lock_open_failure(std::uint32_t os_code) {
  switch (os_code) {
    case 32:  // ERROR_SHARING_VIOLATION
      return LockOpenFailure::AnotherCopy;
    case 2:   // ERROR_FILE_NOT_FOUND
    case 3:   // ERROR_PATH_NOT_FOUND
    case 15:  // ERROR_INVALID_DRIVE
    case 53:  // ERROR_BAD_NETPATH
    case 67:  // ERROR_BAD_NET_NAME
      return LockOpenFailure::Retry;
    default:
      return LockOpenFailure::Fatal;
  }
}

Result<LockVerdict> run_lock_attempts(const LockAttempt& attempt) {
  for (int used = 0; used < kInstanceLockAttempts; ++used) {
    Status opened = attempt();
    if (opened) return LockVerdict::Locked;
    const std::optional<std::uint32_t> code = opened.error().os_code();
    // Without an OS code there is nothing to classify, so the error goes back unwrapped.
    if (!code) return opened.take_error();
    switch (classify_lock_open_failure(*code)) {
      case LockOpenFailure::AnotherCopy:
        return LockVerdict::AnotherCopy;
      case LockOpenFailure::Retry:
        // Continues the for loop, not the switch; the next attempt follows with no pause here.
        continue;
      case LockOpenFailure::Fatal:
        return Error("获取下载器实例锁失败", opened.take_error());
    }
  }
  return Error("获取下载器实例锁失败：工作目录在启动期间反复消失");
}

}  // namespace kavrel
