/*
 * Runs the single-instance lock against real files and windows, with this process playing both
 * copies of the launcher. The fixture gives each test its own root directory, lock path and window
 * marker; a test may change the paths before acquire() reads them. A free or stale lock file must
 * yield an InstanceLock, which release_instance_lock takes back, while a file held without sharing
 * must yield AnotherInstanceRuns. The window tests also check which window the search restores, so
 * there the holder has to be open before acquire() is called.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <variant>

#include "instance/instance_lock_win32.h"
#include "platform/handle.h"
#include "platform/wide.h"

#include "scratch_dir.h"
#include "test_files.h"

namespace kavrel {
namespace {

using test::exists;
using test::remove_tree;

// A fresh directory per test, with the launcher's names inside it.
class InstanceLockTest : public ::testing::Test {
 protected:
  // Creates only the root: the work directory and lock file are left for acquire() or the test to
  // create.
  void SetUp() override {
    static int counter = 0;
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    // The process id separates test programs running at once, the counter the tests within one
    // process.
    const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    root_ = std::wstring(temp) + L"kavrel-lock-test-" + tag;
    ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
    work_dir_ = root_ + L"\\.kavrelgame-work";
    lock_file_ = work_dir_ + L"\\.instance.lock";
    marker_ = L"KavrelGameDownloader.Instance.Test" + tag;
  }
  // Runs after the test body's locals are destroyed, so their handles are closed before the tree
  // is removed.
  void TearDown() override { remove_tree(root_); }

  Result<InstanceLockOutcome> acquire() {
    return acquire_instance_lock(from_wide(work_dir_), from_wide(lock_file_), from_wide(marker_));
  }

  // Holds the lock file open without sharing, as a running copy does.
  UniqueHandle hold_lock_file() {
    // The result is ignored because the directory may already exist; any other failure shows up as
    // an invalid handle, which the callers assert on.
    CreateDirectoryW(work_dir_.c_str(), nullptr);
    return UniqueHandle(CreateFileW(lock_file_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }

  std::wstring root_, work_dir_, lock_file_, marker_;
};

TEST_F(InstanceLockTest, StaleLockFileIsReopenedWithItsContent) {
  ASSERT_TRUE(CreateDirectoryW(work_dir_.c_str(), nullptr));
  ASSERT_TRUE(test::write_file(lock_file_, "left by a killed copy"));

  Result<InstanceLockOutcome> lock = acquire();
  ASSERT_TRUE(lock) << lock.error().text();
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(*lock));
  InstanceLock held = std::get<InstanceLock>(std::move(*lock));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(held.handle.get(), &size));
  // The 21 bytes of "left by a killed copy": taking the lock must not truncate a file that is
  // already there.
  EXPECT_EQ(size.QuadPart, 21);

  // The lock excludes every other opening of the file.
  UniqueHandle other(CreateFileW(lock_file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_FALSE(other);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  release_instance_lock(std::move(held));
  EXPECT_FALSE(exists(lock_file_));
  EXPECT_FALSE(exists(work_dir_));
  EXPECT_TRUE(exists(root_));
}

TEST_F(InstanceLockTest, CreatesMissingParentsAndKeepsANonEmptyWorkDir) {
  // Neither "a" nor "a\b" exists yet, so creating the last directory alone would fail.
  work_dir_ = root_ + L"\\a\\b\\.kavrelgame-work";
  lock_file_ = work_dir_ + L"\\.instance.lock";
  Result<InstanceLockOutcome> lock = acquire();
  ASSERT_TRUE(lock) << lock.error().text();
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(*lock));
  EXPECT_TRUE(exists(lock_file_));

  // A second file keeps the work directory from being empty; release must then delete its own lock
  // file and nothing else.
  ASSERT_TRUE(test::write_file(work_dir_ + L"\\leftover", "x"));
  release_instance_lock(std::get<InstanceLock>(std::move(*lock)));
  EXPECT_FALSE(exists(lock_file_));
  EXPECT_TRUE(exists(work_dir_ + L"\\leftover"));
}

TEST_F(InstanceLockTest, WorkDirThatCannotBeCreatedIsAnError) {
  ASSERT_TRUE(test::write_file(root_ + L"\\plain", "a file, not a directory"));
  // The parent is a plain file, so no directory can be made beneath it.
  work_dir_ = root_ + L"\\plain\\.kavrelgame-work";
  lock_file_ = work_dir_ + L"\\.instance.lock";

  Result<InstanceLockOutcome> lock = acquire();
  ASSERT_FALSE(lock);
  const Error& error = lock.error();
  EXPECT_EQ(error.message(), "创建下载器工作目录失败：" + wide_to_utf8(work_dir_));
  // Two links: the message naming the directory, then the system's cause with its code. The
  // combined text must start with the message and ": ".
  ASSERT_EQ(error.chain().size(), 2u);
  EXPECT_TRUE(error.chain()[1].os_code.has_value());
  EXPECT_EQ(error.text().rfind(error.message() + ": ", 0), 0u) << error.text();
}

TEST_F(InstanceLockTest, FileHeldWithoutSharingMeansAnotherCopyRuns) {
  UniqueHandle holder = hold_lock_file();
  ASSERT_TRUE(holder);

  // Only a lower bound is checked, so a slow machine cannot fail the test.
  const auto start = std::chrono::steady_clock::now();
  Result<InstanceLockOutcome> lock = acquire();
  const auto searched = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(std::holds_alternative<AnotherInstanceRuns>(*lock));
  // No window carries the marker: the whole search ran before giving up.
  EXPECT_GE(searched, std::chrono::milliseconds(1500));
  EXPECT_TRUE(exists(lock_file_));
}

// A top-level window of this process standing in for the running copy's window.
class TestWindow {
 public:
  TestWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KavrelInstanceLockTestWindow";
    RegisterClassW(&wc);  // a second registration fails harmlessly
    window_ = CreateWindowExW(0, wc.lpszClassName, L"instance lock test", WS_OVERLAPPEDWINDOW,
                              0, 0, 200, 120, nullptr, nullptr, wc.hInstance, nullptr);
  }
  ~TestWindow() {
    if (window_) {
      RemovePropW(window_, marker_.c_str());
      DestroyWindow(window_);
    }
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  void mark(const std::wstring& marker) {
    // Kept so that the destructor removes the property under the same name.
    marker_ = marker;
    // The value only has to be non-null, since GetPropW returns null for a missing property.
    SetPropW(window_, marker_.c_str(), reinterpret_cast<HANDLE>(1));
  }
  HWND get() const { return window_; }

 private:
  HWND window_ = nullptr;
  std::wstring marker_;
};

TEST_F(InstanceLockTest, RestoresTheMarkedMinimisedWindow) {
  TestWindow running;
  ASSERT_TRUE(running.get());
  running.mark(marker_);
  ShowWindow(running.get(), SW_SHOWMINNOACTIVE);
  ASSERT_TRUE(IsWindowVisible(running.get()));
  ASSERT_TRUE(IsIconic(running.get()));

  UniqueHandle holder = hold_lock_file();
  ASSERT_TRUE(holder);
  Result<InstanceLockOutcome> lock = acquire();
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(std::holds_alternative<AnotherInstanceRuns>(*lock));
  // No longer minimised, though the test itself never restored it: acquire() did.
  EXPECT_FALSE(IsIconic(running.get()));
}

TEST_F(InstanceLockTest, IgnoresHiddenAndUnmarkedWindows) {
  TestWindow hidden;
  TestWindow unmarked;
  ASSERT_TRUE(hidden.get() && unmarked.get());
  hidden.mark(marker_);
  // The real marker is a prefix of this one, so a match on the beginning of the name would wrongly
  // pick this window.
  unmarked.mark(marker_ + L"Other");
  ShowWindow(hidden.get(), SW_SHOWMINNOACTIVE);
  // Hiding keeps the minimised state, so a wrongful restore would still show in IsIconic below.
  ShowWindow(hidden.get(), SW_HIDE);
  ShowWindow(unmarked.get(), SW_SHOWMINNOACTIVE);
  ASSERT_FALSE(IsWindowVisible(hidden.get()));
  ASSERT_TRUE(IsIconic(hidden.get()));
  ASSERT_TRUE(IsIconic(unmarked.get()));

  UniqueHandle holder = hold_lock_file();
  ASSERT_TRUE(holder);
  Result<InstanceLockOutcome> lock = acquire();
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(std::holds_alternative<AnotherInstanceRuns>(*lock));
  EXPECT_TRUE(IsIconic(hidden.get()));
  EXPECT_TRUE(IsIconic(unmarked.get()));
  EXPECT_FALSE(IsWindowVisible(hidden.get()));
}

}  // namespace
}  // namespace kavrel
