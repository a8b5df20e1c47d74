// Files another program holds for a moment (Windows' scanners and indexers do) are waited for; one
// held for good fails as before, and a deletion it stops is left locked for a later start to finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "installer/publish_game.h"
#include "installer/recover_stale_dirs.h"
#include "installer_fs.h"
#include "platform/delete_tree.h"
#include "platform/system_error.h"
#include "platform/temp_dir.h"
#include "scratch_dir.h"
#include "support/pause_point.h"
#include "support/utf16.h"
#include "watchdog.h"

namespace kavrel {
namespace {

using test::exists;
using test::list;
using test::read_file;
using test::write_file;

// A handle without FILE_SHARE_DELETE, as a scanner opens a file, closed after `hold` by a thread
// of its own (or by the test, when `hold` is zero).
class Holder {
 public:
  Holder(const std::wstring& path, std::chrono::milliseconds hold) : handle_(test::hold_without_delete_share(path)) {
    if (hold.count() > 0)
      closer_ = std::thread([this, hold] {
        std::this_thread::sleep_for(hold);
        let_go();
      });
  }
  ~Holder() {
    if (closer_.joinable()) closer_.join();
    let_go();
  }
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  void let_go() {
    HANDLE h = std::exchange(handle_, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

 private:
  HANDLE handle_;
  std::thread closer_;
};

constexpr std::chrono::milliseconds kMoment{400};
// A file held for good is let go after this, should the patience with it never run out: the 2 s
// of patience and the work around them, with room for a loaded machine.
constexpr std::chrono::seconds kForGoodAtMost{15};

class HeldFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.created()); }

  test::ScratchDir scratch{L"kv-held-"};
  std::wstring work = scratch.file(L"work");
  std::wstring game = scratch.file(L"Game");
};

TEST_F(HeldFiles, AFileHeldForAMomentIsDeletedWithItsTree) {
  const std::wstring tree = scratch.file(L"tree");
  ASSERT_TRUE(write_file(tree + L"\\data\\level.dat", "level"));
  Holder holder(tree + L"\\data\\level.dat", kMoment);
  ASSERT_TRUE(holder.held());
  Status done = delete_tree(from_wide(tree));
  EXPECT_TRUE(done) << done.error().text();
  EXPECT_FALSE(exists(tree));
}

TEST_F(HeldFiles, AFileHeldForGoodStopsOnlyItself) {
  const std::wstring tree = scratch.file(L"tree");
  ASSERT_TRUE(write_file(tree + L"\\held.dat", "held"));
  ASSERT_TRUE(write_file(tree + L"\\other\\free.dat", "free"));
  Holder holder(tree + L"\\held.dat", {});
  ASSERT_TRUE(holder.held());
  test::Watchdog watchdog(kForGoodAtMost, [&] { holder.let_go(); });
  Status done = delete_tree(from_wide(tree));
  ASSERT_FALSE(watchdog.disarm()) << "the patience with a file held for good never ran out";
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), os_error(ERROR_SHARING_VIOLATION).text());
  EXPECT_FALSE(exists(tree + L"\\other"));
  EXPECT_TRUE(exists(tree + L"\\held.dat"));
}

TEST_F(HeldFiles, AGameFolderHeldForAMomentIsStillSwapped) {
  ASSERT_TRUE(write_file(game + L"\\game.exe", "old"));
  auto made = test::staging_with_new_game(work);
  ASSERT_TRUE(made) << made.error().text();
  TempDir staging = std::move(*made);
  const std::wstring s = to_wide(staging.path());
  Holder holder(game, kMoment);
  ASSERT_TRUE(holder.held());
  Status done = publish_game(staging, from_wide(game));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(read_file(game + L"\\game.exe"), "new");
  EXPECT_FALSE(exists(s));
}

// The release of a staging folder after a swap, stopped by a file of the old game held for good:
// the lock and the marker are what go last, so the next start's recovery finishes the deletion.
TEST_F(HeldFiles, AnUnfinishedReleaseKeepsItsLockForTheNextStart) {
  ASSERT_TRUE(write_file(game + L"\\game.exe", "old"));
  ASSERT_TRUE(write_file(game + L"\\data\\scanned.dat", "old data"));
  auto made = test::staging_with_new_game(work);
  ASSERT_TRUE(made) << made.error().text();
  TempDir staging = std::move(*made);
  const std::wstring s = to_wide(staging.path());
  // Held once it is parked: under Wine a folder moves while a file in it is open, Windows refuses.
  static std::wstring held_path;
  static std::atomic<Holder*> holder = nullptr;
  held_path = s + L"\\PreviousGame\\data\\scanned.dat";
  set_pause_point_hook([](std::string_view name) {
    if (name == "publish.after_marker") holder = new Holder(held_path, {});
  });
  test::Watchdog watchdog(kForGoodAtMost, [] {
    if (Holder* h = holder.load()) h->let_go();
  });
  Status done = publish_game(staging, from_wide(game));
  set_pause_point_hook(nullptr);
  ASSERT_FALSE(watchdog.disarm()) << "the patience with a file held for good never ran out";
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_NE(holder.load(), nullptr);
  EXPECT_EQ(read_file(game + L"\\game.exe"), "new");
  EXPECT_TRUE(exists(s + L"\\.kavrelgame.lock"));
  EXPECT_TRUE(exists(s + L"\\.kavrelgame.published"));
  EXPECT_TRUE(exists(held_path));

  delete holder.exchange(nullptr);
  std::vector<std::string> lines;
  ASSERT_TRUE(recover_stale_dirs(from_wide(work), from_wide(game),
                                 [&](std::string_view line) { lines.emplace_back(line); }));
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(exists(s));
  EXPECT_EQ(read_file(game + L"\\game.exe"), "new");
}

// What a kill in the middle of a release would leave: looked at from the first file deleted on,
// and once the marker is gone.
TEST_F(HeldFiles, AReleaseDeletesTheLockAndTheMarkerLast) {
  ASSERT_TRUE(write_file(game + L"\\game.exe", "old"));
  ASSERT_TRUE(write_file(game + L"\\a\\b.dat", "old"));
  auto made = test::staging_with_new_game(work);
  ASSERT_TRUE(made) << made.error().text();
  TempDir staging = std::move(*made);
  static std::wstring s;
  static std::map<std::string, std::vector<std::wstring>> seen;
  s = to_wide(staging.path());
  seen.clear();
  set_pause_point_hook([](std::string_view name) {
    if (!name.starts_with("release.")) return;
    std::vector<std::wstring>& left = seen[std::string(name)];
    for (const std::wstring& entry : list(s)) left.push_back(entry);
    std::sort(left.begin(), left.end());
  });
  Status done = publish_game(staging, from_wide(game));
  set_pause_point_hook(nullptr);
  ASSERT_TRUE(done) << done.error().text();
  using Left = std::vector<std::wstring>;
  EXPECT_EQ(seen, (std::map<std::string, Left>{
                      {"release.after_first_file",
                       Left{L".kavrelgame.lock", L".kavrelgame.published", L"PreviousGame"}},
                      {"release.after_marker", Left{L".kavrelgame.lock"}},
                  }));
  EXPECT_FALSE(exists(s));
}

}  // namespace
}  // namespace kavrel
