/*
 * Sets up directories as interrupted launches would leave them and checks what recover_stale_dirs
 * does with them. A lock file that can be opened marks a directory without a live owner. For an
 * install directory, the parked PreviousGame, the published marker and the presence of the game
 * directory then decide between deleting it, giving the old game back and keeping both copies. A
 * failed restoration is returned as the error, while a failed deletion or scan only reaches the
 * line callback and the run still succeeds.
 */
#include "installer/recover_stale_dirs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer_fs.h"
#include "platform/system_error.h"
#include "scratch_dir.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

using test::exists;
using test::make_stale;
using test::read_file;
using test::write_file;

class Recovery : public ::testing::Test {
 protected:
  // The callback gets only a view, so it stores a copy; lines keeps collecting when a test runs
  // the recovery twice.
  Status run() {
    return recover_stale_dirs(from_wide(dir), from_wide(game), [this](std::string_view line) {
      lines.emplace_back(line);
    });
  }
  std::string u8(const std::wstring& w) { return to_utf8_lossy(from_wide(w)); }

  // Declared first because dir and game are built from it.
  test::ScratchDir scratch{L"kv-recover-"};
  std::wstring dir = scratch.path();
  std::wstring game = scratch.file(L"Game");
  std::vector<std::string> lines;
};

TEST_F(Recovery, StaleDownloadAndPlainStagingDirectoriesAreDeleted) {
  const std::wstring download = dir + L"\\.kavrelgame-download-AbC123";
  make_stale(download);
  write_file(download + L"\\.tmpXyZ789", std::string(1000, 'x'));
  const std::wstring staging = dir + L"\\.kavrelgame-install-q1W2e3";
  make_stale(staging);
  write_file(staging + L"\\Game\\a.txt", "a");
  ASSERT_TRUE(run());
  EXPECT_FALSE(exists(download));
  EXPECT_FALSE(exists(staging));
  EXPECT_TRUE(lines.empty());
}

TEST_F(Recovery, DirectoriesOfALiveOwnerAndOthersAreLeftAlone) {
  const std::wstring live = dir + L"\\.kavrelgame-download-Live00";
  make_stale(live);
  // Share mode 0 makes a second open fail, which is how a live owner looks to the recovery, so the
  // handle stays open until run has returned.
  HANDLE lock = CreateFileW((live + L"\\.kavrelgame.lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  const std::wstring unlocked = dir + L"\\.kavrelgame-install-NoLock";
  test::make_dirs(unlocked + L"\\PreviousGame");
  write_file(dir + L"\\.kavrelgame-download-File00", "a file with the prefix");
  const std::wstring other = dir + L"\\kavrelgame-download-x";
  make_stale(other);
  const std::wstring upper = dir + L"\\.KAVRELGAME-DOWNLOAD-case";  // compared exactly
  make_stale(upper);

  ASSERT_TRUE(run());
  CloseHandle(lock);
  EXPECT_TRUE(exists(live + L"\\.kavrelgame.lock"));
  EXPECT_TRUE(exists(unlocked + L"\\PreviousGame"));
  // PreviousGame exists and the game directory is missing, yet without a lock file nothing is
  // given back.
  EXPECT_FALSE(exists(game));
  EXPECT_TRUE(exists(dir + L"\\.kavrelgame-download-File00"));
  EXPECT_TRUE(exists(other + L"\\.kavrelgame.lock"));
  EXPECT_TRUE(exists(upper + L"\\.kavrelgame.lock"));
  EXPECT_TRUE(lines.empty());
}

// What a kill between a directory and its lock leaves, at its creation or at the end of its
// deletion: empty, so nothing can be lost by removing it.
TEST_F(Recovery, EmptyDirectoriesWithoutTheirLockAreRemoved) {
  const std::wstring install = dir + L"\\.kavrelgame-install-Empty0";
  const std::wstring download = dir + L"\\.kavrelgame-download-Empty1";
  // Also without a lock, but not empty, as is the directory publish_game keeps when neither tree
  // can be moved.
  const std::wstring kept = dir + L"\\.kavrelgame-install-Kept00";
  test::make_dirs(install);
  test::make_dirs(download);
  ASSERT_TRUE(write_file(kept + L"\\Game\\game.exe", "kept for the user"));
  ASSERT_TRUE(run());
  EXPECT_FALSE(exists(install));
  EXPECT_FALSE(exists(download));
  EXPECT_EQ(read_file(kept + L"\\Game\\game.exe"), "kept for the user");
  EXPECT_TRUE(lines.empty());
}

// PreviousGame with no game directory means the exchange stopped between parking the old game and
// moving the new one in. The old one goes back and the unused new tree is deleted with the
// staging.
TEST_F(Recovery, ParkedGameWithoutGameDirIsGivenBackThenTheStagingDeleted) {
  const std::wstring staging = dir + L"\\.kavrelgame-install-Crash1";
  make_stale(staging);
  write_file(staging + L"\\PreviousGame\\game.exe", "old");
  write_file(staging + L"\\Game\\game.exe", "new");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(game + L"\\game.exe"), "old");
  EXPECT_FALSE(exists(staging));
}

// Both copies exist and no marker says the exchange finished, so neither is deleted. Removing the
// lock file turns the staging into a non-empty directory without a lock, which the second run
// passes over.
TEST_F(Recovery, UnjudgeableExchangeLosesOnlyItsLockAndIsSkippedNextTime) {
  const std::wstring staging = dir + L"\\.kavrelgame-install-Crash2";
  make_stale(staging);
  write_file(staging + L"\\PreviousGame\\game.exe", "old");
  write_file(game + L"\\game.exe", "new");
  ASSERT_TRUE(run());
  EXPECT_FALSE(exists(staging + L"\\.kavrelgame.lock"));
  EXPECT_EQ(read_file(staging + L"\\PreviousGame\\game.exe"), "old");
  EXPECT_EQ(read_file(game + L"\\game.exe"), "new");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(staging + L"\\PreviousGame\\game.exe"), "old");
}

// Same layout as the unjudgeable case except for the marker, whose presence allows the old copy to
// be deleted.
TEST_F(Recovery, CompletedExchangeIsDeleted) {
  const std::wstring staging = dir + L"\\.kavrelgame-install-Crash3";
  make_stale(staging);
  write_file(staging + L"\\PreviousGame\\game.exe", "old");
  write_file(staging + L"\\.kavrelgame.published", "");
  write_file(game + L"\\game.exe", "new");
  ASSERT_TRUE(run());
  EXPECT_FALSE(exists(staging));
  EXPECT_EQ(read_file(game + L"\\game.exe"), "new");
}

TEST_F(Recovery, DeepTreesAreRestoredAndDeleted) {
  // Each pass adds 31 characters, so the loop stops after ten passes at 310, beyond the 260 of
  // MAX_PATH even before the scratch path is counted.
  std::wstring deep;
  while (deep.size() < 300) deep += L"\\" + std::wstring(30, L'd');
  const std::wstring parked = dir + L"\\.kavrelgame-install-Deep01";
  make_stale(parked);
  ASSERT_TRUE(write_file(parked + L"\\PreviousGame" + deep + L"\\old.bin", "old"));
  const std::wstring download = dir + L"\\.kavrelgame-download-Deep02";
  make_stale(download);
  ASSERT_TRUE(write_file(download + deep + L"\\part", "x"));
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(game + deep + L"\\old.bin"), "old");
  EXPECT_FALSE(exists(parked));
  EXPECT_FALSE(exists(download));
  EXPECT_TRUE(lines.empty());
}

TEST_F(Recovery, FailedRestorationIsTheError) {
  const std::wstring staging = dir + L"\\.kavrelgame-install-Crash4";
  make_stale(staging);
  write_file(staging + L"\\PreviousGame\\game.exe", "old");
  // The open handle keeps PreviousGame from being moved, so the restoration fails; once it is
  // closed, the second run succeeds from the same state.
  HANDLE held = test::hold_without_delete_share(staging + L"\\PreviousGame");
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Status done = run();
  CloseHandle(held);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "恢复异常中断的旧游戏失败：" + u8(staging + L"\\PreviousGame"));
  EXPECT_TRUE(done.error().chain().back().os_code.has_value());
  // The lock handle was closed: a later start tries again.
  EXPECT_TRUE(exists(staging + L"\\.kavrelgame.lock"));
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(game + L"\\game.exe"), "old");
}

TEST_F(Recovery, DeletionFailureIsALine) {
  const std::wstring download = dir + L"\\.kavrelgame-download-Busy00";
  make_stale(download);
  write_file(download + L"\\part", "x");
  // Opened without delete sharing, so deleting part fails with ERROR_SHARING_VIOLATION, the error
  // the reported line must end with.
  HANDLE held = CreateFileW((download + L"\\part").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(run());
  CloseHandle(held);
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "清理旧临时目录失败：" + u8(download) + "，";
  EXPECT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
  EXPECT_EQ(lines[0].substr(head.size()), os_error(ERROR_SHARING_VIOLATION).text());
}

TEST_F(Recovery, UnlistableDirectoryIsOneLineAndSuccess) {
  // run scans dir, so this test calls the recovery directly. Looking for entries inside a missing
  // directory gives ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
  const std::wstring missing = dir + L"\\missing";
  Status done = recover_stale_dirs(from_wide(missing), from_wide(game),
                                   [this](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(done);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "扫描旧临时目录失败：" + u8(missing) + "，" + os_error(ERROR_PATH_NOT_FOUND).text());
}

}  // namespace
}  // namespace kavrel
