/*
 * Checks how failures to open a lock file are sorted and how the retry loop acts on them, without
 * touching a real file. A table feeds system codes to the classifier, then scripted attempts drive
 * run_lock_attempts. The loop tests compare both the outcome and the number of attempts used, so
 * stopping too early or too late fails as surely as a wrong answer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "instance/instance_lock_policy.h"

namespace kavrel {
namespace {

TEST(InstanceLockPolicyTest, ClassifiesOpenFailures) {
  const struct {
    std::uint32_t code;
    LockOpenFailure expected;
  } cases[] = {
      {32, LockOpenFailure::AnotherCopy},
      {2, LockOpenFailure::Retry},   {3, LockOpenFailure::Retry},  {15, LockOpenFailure::Retry},
      {53, LockOpenFailure::Retry},  {67, LockOpenFailure::Retry},
      {5, LockOpenFailure::Fatal},   {33, LockOpenFailure::Fatal}, {123, LockOpenFailure::Fatal},
      {0, LockOpenFailure::Fatal},   {1, LockOpenFailure::Fatal},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_lock_open_failure(c.code), c.expected) << "code " << c.code;
}

// Plays back one scripted result per attempt (nullopt: the file opened) and counts the attempts.
struct ScriptedAttempts {
  std::vector<std::optional<Error>> script;
  int calls = 0;

  // The returned callable keeps a pointer to this object, so the object must stay in place while
  // the loop runs; calls can be read afterwards.
  LockAttempt attempt() {
    return [this]() -> Status {
      // at() throws past the end of the script, so one attempt too many fails the test instead of
      // reading beyond the vector.
      const std::optional<Error>& step = script.at(calls++);
      if (step) return *step;
      return success();
    };
  }
};

Error os(std::uint32_t code) { return Error::os(code, "System says " + std::to_string(code) + "."); }

TEST(InstanceLockPolicyTest, LoopDecidesWithinTheBudget) {
  ScriptedAttempts opened{{std::nullopt}};
  Result<LockVerdict> first = run_lock_attempts(opened.attempt());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, LockVerdict::Locked);
  EXPECT_EQ(opened.calls, 1);

  ScriptedAttempts after_vanishing{{os(3), os(2), std::nullopt}};
  Result<LockVerdict> third = run_lock_attempts(after_vanishing.attempt());
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, LockVerdict::Locked);
  EXPECT_EQ(after_vanishing.calls, 3);

  ScriptedAttempts shared{{os(67), os(32)}};
  Result<LockVerdict> other = run_lock_attempts(shared.attempt());
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, LockVerdict::AnotherCopy);
  EXPECT_EQ(shared.calls, 2);
}

TEST(InstanceLockPolicyTest, FailuresCarryTheirMessages) {
  ScriptedAttempts denied{{os(2), os(5)}};
  Result<LockVerdict> fatal = run_lock_attempts(denied.attempt());
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error().text(), "获取下载器实例锁失败: System says 5. (os error 5)");
  EXPECT_EQ(denied.calls, 2);

  // The fourth step would succeed, so stopping at three calls shows the size of the budget. A
  // chain of length one means no system error is attached as the cause.
  ScriptedAttempts vanishing{{os(2), os(53), os(15), std::nullopt}};
  Result<LockVerdict> exhausted = run_lock_attempts(vanishing.attempt());
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text(), "获取下载器实例锁失败：工作目录在启动期间反复消失");
  EXPECT_EQ(exhausted.error().chain().size(), 1u);
  EXPECT_EQ(vanishing.calls, 3);

  // work_dir that cannot be created ends the loop with its own error, even when it says "not found".
  ScriptedAttempts no_dir{{Error("创建下载器工作目录失败：C:\\x", os(3)), std::nullopt}};
  // A bare code 3 is retried, and the second step would then give Locked after two calls. Here the
  // code is only the cause of another error, so a single call is made.
  Result<LockVerdict> created = run_lock_attempts(no_dir.attempt());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "创建下载器工作目录失败：C:\\x: System says 3. (os error 3)");
  EXPECT_EQ(no_dir.calls, 1);
}

}  // namespace
}  // namespace kavrel
