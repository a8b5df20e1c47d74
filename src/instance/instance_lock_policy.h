// The attempt loop of the instance lock, kept free of Win32 so its decisions can be tested anywhere.
#pragma once

#include <cstdint>
#include <functional>

#include "support/error.h"

namespace kavrel {

// Attempts before a work_dir that keeps vanishing is reported.
inline constexpr int kInstanceLockAttempts = 3;

// What a failed open of the lock file means.
enum class LockOpenFailure {
  AnotherCopy,  // a sharing violation: the file is held by a running copy (or another program)
  Retry,        // a "not found" error: work_dir vanished after it was created
  Fatal,        // anything else
};

LockOpenFailure classify_lock_open_failure(std::uint32_t os_code);

enum class LockVerdict { Locked, AnotherCopy };

// One attempt: create work_dir, then open the lock file. Success means the file is open. A failed
// open is reported as the bare system error (os_error); any other error (work_dir could not be
// created) ends the loop and is returned unchanged.
using LockAttempt = std::function<Status()>;

// Runs attempts within the budget: a retry starts the next attempt at once, the rest decides.
Result<LockVerdict> run_lock_attempts(const LockAttempt& attempt);

}  // namespace kavrel
