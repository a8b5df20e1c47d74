// One copy per installation: an exclusively opened lock file in work_dir.
#pragma once

#include <string>
#include <variant>

#include "platform/handle.h"
#include "support/error.h"

namespace kavrel {

struct InstanceLock {
  UniqueHandle handle;
  std::u16string lock_file;
  std::u16string work_dir;
};

// Another copy of this installation runs; its window has been brought to the front if found.
struct AnotherInstanceRuns {};

using InstanceLockOutcome = std::variant<InstanceLock, AnotherInstanceRuns>;

// Creates work_dir, then opens lock_file without sharing.
Result<InstanceLockOutcome> acquire_instance_lock(const std::u16string& work_dir,
                                                  const std::u16string& lock_file,
                                                  const std::u16string& instance_marker);

// Closes the handle, deletes lock_file and then removes work_dir when it is empty; failures ignored.
void release_instance_lock(InstanceLock lock);

}  // namespace kavrel
