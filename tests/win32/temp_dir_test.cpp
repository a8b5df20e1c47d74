/*
 * Checks the life of a TempDir on the real file system: create_temp_dir makes missing parents, a
 * directory and a lock file inside it, and release or the destructor deletes the directory unless
 * keep was called. The open lock handle shows other processes that the directory is in use, so the
 * tests probe it with a second open. Hooks at pause points inside create_temp_dir force failures
 * between its steps.
 */
#include "platform/temp_dir.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/wide.h"
#include "scratch_dir.h"
#include "support/pause_point.h"
#include "support/utf16.h"
#include "test_files.h"

namespace kavrel {
namespace {

using test::exists;

std::u16string lock_of(const TempDir& dir) { return dir.path() + u"\\.kavrelgame.lock"; }

// Opens a lock file the way the recovery does: read and write, no sharing, never created.
DWORD open_lock_error(const std::u16string& lock) {
  HANDLE h = CreateFileW(to_wide(lock).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  // Closed at once, so the probe itself doesn't leave the lock held; ERROR_SUCCESS means nobody
  // else had it open.
  CloseHandle(h);
  return ERROR_SUCCESS;
}

// The hook is global; clearing it in the destructor keeps it out of later tests even when an
// ASSERT returns early.
struct HookGuard {
  explicit HookGuard(PausePointHook hook) { set_pause_point_hook(hook); }
  ~HookGuard() { set_pause_point_hook(nullptr); }
};

TEST(TempDir, CreatesParentsAndANamedDirectoryWhoseLockIsHeldUntilRelease) {
  test::ScratchDir scratch(L"kv-tempdir-");
  const std::u16string parent = from_wide(scratch.path()) + u"\\a\\b";
  auto made = create_temp_dir(parent, u".kavrelgame-install-");
  ASSERT_TRUE(made) << made.error().text();
  TempDir dir = std::move(*made);
  const std::u16string prefix = parent + u"\\.kavrelgame-install-";
  // The name is the prefix plus six letters or digits.
  ASSERT_EQ(dir.path().size(), prefix.size() + 6);
  EXPECT_EQ(dir.path().substr(0, prefix.size()), prefix);
  for (char16_t c : dir.path().substr(prefix.size())) EXPECT_TRUE(std::isalnum(static_cast<int>(c))) << int(c);

  EXPECT_EQ(open_lock_error(lock_of(dir)), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Another process sees the same: the recovery of a second launcher must leave it alone.
  EXPECT_NE(DeleteFileW(to_wide(lock_of(dir)).c_str()), TRUE);

  // With a subdirectory inside, release has to delete a tree, not just the lock file and its
  // directory.
  ASSERT_TRUE(CreateDirectoryW(to_wide(dir.path() + u"\\sub").c_str(), nullptr));
  const std::u16string path = dir.path();
  dir.release();
  EXPECT_FALSE(exists(path));
  dir.release();  // a second release does nothing
}

TEST(TempDir, DestructorAndMoveReleaseOnce) {
  test::ScratchDir scratch(L"kv-tempdir-");
  std::u16string path;
  {
    auto made = create_temp_dir(from_wide(scratch.path()), u".kavrelgame-download-");
    ASSERT_TRUE(made) << made.error().text();
    TempDir moved = std::move(*made);
    path = moved.path();
    // target is destroyed first, then the moved-from moved and made, whose destructors must have
    // nothing left to release.
    TempDir target = std::move(moved);
    EXPECT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path));
}

TEST(TempDir, KeptDirectoryStaysAndItsLockCanBeClosedEarly) {
  test::ScratchDir scratch(L"kv-tempdir-");
  auto made = create_temp_dir(from_wide(scratch.path()), u".kavrelgame-install-");
  ASSERT_TRUE(made) << made.error().text();
  // keep only cancels the deletion: the lock stays held until close_lock, and closing it leaves
  // the lock file on disk.
  const std::u16string path = made->keep();
  EXPECT_EQ(path, made->path());
  EXPECT_EQ(open_lock_error(lock_of(*made)), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  made->close_lock();
  EXPECT_EQ(open_lock_error(lock_of(*made)), static_cast<DWORD>(ERROR_SUCCESS));
  made->release();
  EXPECT_TRUE(exists(path + u"\\.kavrelgame.lock"));
}

TEST(TempDir, RelativeParentIsResolvedAgainstTheCurrentDirectory) {
  test::ScratchDir scratch(L"kv-tempdir-");
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  ASSERT_TRUE(SetCurrentDirectoryW(scratch.path().c_str()));
  auto made = create_temp_dir(u"rel\\dir", u".kavrelgame-download-");
  // Restored before an ASSERT can return, because the setting is process-wide and Windows won't
  // remove a directory that is a process's current one.
  SetCurrentDirectoryW(before);
  ASSERT_TRUE(made) << made.error().text();
  const std::u16string expected = from_wide(scratch.path()) + u"\\rel\\dir\\.kavrelgame-download-";
  EXPECT_EQ(made->path().substr(0, expected.size()), expected);
  EXPECT_TRUE(exists(made->path()));
}

std::wstring g_parent;
int g_removals_left = 0;
// RemoveDirectoryW needs an empty directory, so this acts after the parent is made and before the
// temporary directory appears in it. The counter limits how many passes it spoils.
void remove_parent_hook(std::string_view name) {
  if (name == "temp_dir.after_parent" && g_removals_left > 0) {
    --g_removals_left;
    RemoveDirectoryW(g_parent.c_str());
  }
}

TEST(TempDir, ParentRemovedAfterCreationGivesOneMorePass) {
  test::ScratchDir scratch(L"kv-tempdir-");
  g_parent = scratch.file(L"cache");
  HookGuard hook(remove_parent_hook);
  // The first pass loses its parent and uses up the one removal; the second pass succeeds.
  g_removals_left = 1;
  auto once = create_temp_dir(from_wide(g_parent), u".kavrelgame-download-");
  ASSERT_TRUE(once) << once.error().text();
  EXPECT_EQ(g_removals_left, 0);
  once->release();
  RemoveDirectoryW(g_parent.c_str());

  // Both passes lose their parent, so 5 removals drop to 3 and the call gives up.
  g_removals_left = 5;
  auto twice = create_temp_dir(from_wide(g_parent), u".kavrelgame-download-");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "临时目录父目录在创建期间被移除");
  EXPECT_EQ(g_removals_left, 3);  // exactly two passes
}

// The new directory's name isn't known in advance, so each entry of the parent gets a directory
// named like the lock file, which makes creating the lock fail.
void plant_lock_hook(std::string_view name) {
  if (name != "temp_dir.after_create") return;
  for (const std::wstring& entry : test::list(g_parent))
    CreateDirectoryW((g_parent + L"\\" + entry + L"\\.kavrelgame.lock").c_str(), nullptr);
}

TEST(TempDir, FailedLockRemovesTheNewDirectory) {
  test::ScratchDir scratch(L"kv-tempdir-");
  g_parent = scratch.path();
  HookGuard hook(plant_lock_hook);
  auto made = create_temp_dir(from_wide(g_parent), u".kavrelgame-install-");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "创建临时目录锁失败");
  EXPECT_TRUE(made.error().chain().back().os_code.has_value());
  EXPECT_TRUE(test::list(g_parent).empty());
}

TEST(TempDir, ParentThatCannotBeCreatedIsNamed) {
  test::ScratchDir scratch(L"kv-tempdir-");
  const std::wstring file = scratch.file(L"plain");
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // A directory can't be created beneath a plain file.
  const std::u16string parent = from_wide(file) + u"\\under";
  auto made = create_temp_dir(parent, u".kavrelgame-install-");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "创建临时目录父目录失败：" + to_utf8_lossy(parent));
  EXPECT_TRUE(made.error().chain().back().os_code.has_value());
}

}  // namespace
}  // namespace kavrel
