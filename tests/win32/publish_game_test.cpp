/*
 * Runs publish_game against real directories, with a staging directory whose Game tree is to
 * become the game directory. The old game is parked as PreviousGame inside the staging, the new
 * tree moves in, a marker is written and the staging is deleted. Failures are forced by open
 * handles that stop a directory from moving, or by hooks that act at named pause points inside
 * publish_game. The checks cover the error, which tree ended up where and what is left of the
 * staging.
 */
#include "installer/publish_game.h"

#include <gtest/gtest.h>

#include "installer_fs.h"
#include "scratch_dir.h"
#include "support/pause_point.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

using test::exists;
using test::list;
using test::read_file;
using test::write_file;

// The hook is global, so the destructor clears it even when a failed ASSERT leaves the test early;
// otherwise it would still fire in later tests.
struct HookGuard {
  explicit HookGuard(PausePointHook hook) { set_pause_point_hook(hook); }
  ~HookGuard() { set_pause_point_hook(nullptr); }
};

class PublishGame : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.created());
    auto made = create_temp_dir(from_wide(scratch.file(L"work")), u".kavrelgame-install-");
    ASSERT_TRUE(made) << made.error().text();
    staging.emplace(std::move(*made));
    s = from_wide_path(staging->path());
    ASSERT_TRUE(write_file(s + L"\\Game\\game.exe", "new"));
    ASSERT_TRUE(write_file(s + L"\\Game\\data\\level.dat", "new level"));
  }
  static std::wstring from_wide_path(const std::u16string& p) { return to_wide(p); }
  // save.dat has no counterpart in the new tree, so its absence afterwards proves a replacement
  // and not a merge.
  void install_old() {
    ASSERT_TRUE(write_file(game + L"\\game.exe", "old"));
    ASSERT_TRUE(write_file(game + L"\\save.dat", "old save"));
  }

  // scratch comes first because game is built from it. Members are destroyed in reverse order, so
  // staging lets go of its lock before scratch removes the tree.
  test::ScratchDir scratch{L"kv-publish-"};
  std::wstring game = scratch.file(L"Game");
  std::optional<TempDir> staging;
  std::wstring s;
};

TEST_F(PublishGame, FirstInstallationMovesTheTreeInAndDeletesTheStaging) {
  Status done = publish_game(*staging, from_wide(game));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(read_file(game + L"\\game.exe"), "new");
  EXPECT_EQ(read_file(game + L"\\data\\level.dat"), "new level");
  EXPECT_FALSE(exists(s));
}

TEST_F(PublishGame, ReplacesTheOldInstallationCompletely) {
  install_old();
  Status done = publish_game(*staging, from_wide(game));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(read_file(game + L"\\game.exe"), "new");
  EXPECT_FALSE(exists(game + L"\\save.dat"));
  EXPECT_FALSE(exists(s));
}

TEST_F(PublishGame, GameThatCannotBeMovedAsideStaysAndTheNewTreeGoes) {
  install_old();
  // While this handle is open the old directory can't be moved, so publishing fails at its first
  // move.
  HANDLE held = test::hold_without_delete_share(game);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Status done = publish_game(*staging, from_wide(game));
  CloseHandle(held);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "暂存旧游戏目录失败：" + to_utf8_lossy(from_wide(game)));
  EXPECT_TRUE(done.error().chain().back().os_code.has_value());
  EXPECT_EQ(read_file(game + L"\\game.exe"), "old");
  EXPECT_FALSE(exists(s));
}

HANDLE g_held = INVALID_HANDLE_VALUE;
HANDLE g_held2 = INVALID_HANDLE_VALUE;
// Hooks receive only the pause point's name, so the staging path reaches them through this global,
// which must be set before publish_game runs.
std::wstring g_staging;

void hold_new_tree(std::string_view name) {
  if (name == "publish.after_park") g_held = test::hold_without_delete_share(g_staging + L"\\Game");
}

TEST_F(PublishGame, NewTreeThatCannotMoveInPutsTheOldOneBack) {
  install_old();
  g_staging = s;
  HookGuard hook(hold_new_tree);
  Status done = publish_game(*staging, from_wide(game));
  // A valid handle proves the pause point was reached; the exchange below resets it so that a
  // later test can't pass on an old value.
  ASSERT_NE(g_held, INVALID_HANDLE_VALUE);
  CloseHandle(std::exchange(g_held, INVALID_HANDLE_VALUE));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "替换游戏目录失败");
  ASSERT_EQ(done.error().chain().size(), 2u);
  EXPECT_TRUE(done.error().chain()[1].os_code.has_value());
  EXPECT_EQ(read_file(game + L"\\game.exe"), "old");
  EXPECT_EQ(read_file(game + L"\\save.dat"), "old save");
  // Released: the deletion ran while the new tree was still held, so remains may stay, but never
  // the lock file's open handle.
  EXPECT_FALSE(staging->lock_open());
}

TEST_F(PublishGame, FirstInstallationThatCannotMoveInHasNothingToRestore) {
  g_staging = s;
  HookGuard hook(hold_new_tree);
  Status done = publish_game(*staging, from_wide(game));
  CloseHandle(std::exchange(g_held, INVALID_HANDLE_VALUE));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "替换游戏目录失败");
  EXPECT_FALSE(exists(game));
}

// PreviousGame exists only once the old game is parked, so both handles are opened at this point:
// one blocks the move in, the other the move back.
void hold_both(std::string_view name) {
  if (name != "publish.after_park") return;
  g_held = test::hold_without_delete_share(g_staging + L"\\Game");
  g_held2 = test::hold_without_delete_share(g_staging + L"\\PreviousGame");
}

TEST_F(PublishGame, NeitherMoveWorkingKeepsBothInTheNamedDirectoryWithoutLock) {
  install_old();
  g_staging = s;
  HookGuard hook(hold_both);
  Status done = publish_game(*staging, from_wide(game));
  CloseHandle(std::exchange(g_held, INVALID_HANDLE_VALUE));
  CloseHandle(std::exchange(g_held2, INVALID_HANDLE_VALUE));
  ASSERT_FALSE(done);
  const std::string text = done.error().text();
  EXPECT_EQ(done.error().chain().size(), 1u);
  EXPECT_EQ(text.rfind("替换游戏目录失败：", 0), 0u) << text;
  EXPECT_NE(text.find("；恢复旧目录失败："), std::string::npos) << text;
  EXPECT_NE(text.find("(os error "), std::string::npos) << text;
  const std::string tail = "；旧目录保留在 " + to_utf8_lossy(from_wide(s));
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(read_file(s + L"\\PreviousGame\\game.exe"), "old");
  EXPECT_EQ(read_file(s + L"\\Game\\game.exe"), "new");
  // recover_stale_dirs leaves a directory alone when it has contents but no lock file, so a later
  // start won't delete the only copy of the old game.
  EXPECT_FALSE(exists(s + L"\\.kavrelgame.lock"));
  EXPECT_FALSE(exists(game));
  staging->release();
  EXPECT_TRUE(exists(s));  // kept
}

// A directory already standing under the marker's name makes creating the marker file fail.
void block_marker(std::string_view name) {
  if (name == "publish.after_swap") CreateDirectoryW((g_staging + L"\\.kavrelgame.published").c_str(), nullptr);
}

TEST_F(PublishGame, MarkerFailureLeavesTheNewGameAndDeletesTheOld) {
  install_old();
  g_staging = s;
  HookGuard hook(block_marker);
  Status done = publish_game(*staging, from_wide(game));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "标记游戏发布完成失败");
  EXPECT_TRUE(done.error().chain().back().os_code.has_value());
  EXPECT_EQ(read_file(game + L"\\game.exe"), "new");
  EXPECT_FALSE(exists(s));
}

}  // namespace
}  // namespace kavrel
