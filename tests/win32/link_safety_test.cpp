// A player's files reached through links in the game folder are never deleted or moved: the old
// game's tree, the swap, the lifted GameSetup folder and the recovery all leave them as they were.
// Unix links under Wine, which reads through them: the case Windows' own links do not show.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "installer/merge_directory.h"
#include "installer/publish_game.h"
#include "installer/recover_stale_dirs.h"
#include "installer_fs.h"
#include "platform/delete_tree.h"
#include "platform/link_guard.h"
#include "platform/move_entry.h"
#include "platform/system_error.h"
#include "platform/temp_dir.h"
#include "scratch_dir.h"
#include "support/utf16.h"
#include "unix_link.h"

namespace kavrel {
namespace {

using test::exists;
using test::list;
using test::read_file;
using test::write_file;

constexpr char kLinkLeft[] = "未删除链接，以免删除其指向的文件：";
const std::string kMoveRefused = "拒绝移动链接，以免移动其指向的文件：";

bool starts_with(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

TEST(LinkGuard, AnEntryIsItselfOnlyAtItsNameInItsFolder) {
  const std::wstring tree = L"\\\\?\\C:\\games\\tree";
  const struct {
    std::wstring final, parent_final, name;
    bool itself;
  } cases[] = {
      {tree + L"\\x", tree, L"x", true},
      {tree + L"\\x\\", tree + L"\\", L"x", true},
      {L"\\\\?\\C:\\GAMES\\Tree\\X", tree, L"x", true},
      // A link in tree to the sibling tree_x: the same characters, no separator before the name.
      {tree + L"_x", tree, L"x", false},
      {tree + L"\\y", tree, L"x", false},
      {tree + L"\\x\\x", tree, L"x", false},
      {L"\\\\?\\C:\\other\\x", tree, L"x", false},
      // Without a final path nothing can be told: the listing's attribute decides.
      {L"", tree, L"x", true},
      {tree + L"_x", L"", L"x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_entry_itself(c.final, c.parent_final, c.name), c.itself)
        << to_utf8_lossy(from_wide(c.final)) << " in " << to_utf8_lossy(from_wide(c.parent_final));
}

// Windows lists its symbolic links and junctions with the reparse-point attribute, and a handle
// opened on one without following stays on the link: its final path is its own, only the
// attribute tells. Real entries, given the attributes as Windows would list them.
TEST(LinkGuard, TheListingsReparsePointAttributeMakesALink) {
  test::ScratchDir scratch(L"kv-linkguard-");
  ASSERT_TRUE(write_file(scratch.file(L"file.txt"), "x"));
  test::make_dirs(scratch.file(L"folder"));
  const std::wstring parent_final = final_path_of(scratch.path());
  ASSERT_FALSE(parent_final.empty());
  const struct {
    const wchar_t* name;
    DWORD attributes;
    bool link;
  } cases[] = {
      {L"file.txt", FILE_ATTRIBUTE_ARCHIVE, false},
      {L"file.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, true},
      {L"folder", FILE_ATTRIBUTE_DIRECTORY, false},
      {L"folder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, true},
  };
  for (const auto& c : cases) {
    auto found = is_link_in(scratch.file(c.name), c.name, c.attributes, parent_final);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, c.link) << to_utf8_lossy(from_wide(c.name)) << " with attributes " << c.attributes;
  }
}

// What the handle shows decides, as each system answers: Windows marks every link it makes with the
// reparse attribute, and NTFS may give a hard-linked file another of its names as its final path;
// under Wine a Unix link to a file shows none of that attribute, and the file it leads to may have
// two names.
TEST(LinkGuard, AnotherFinalPathMakesALinkButForAHardLinkedFileOnWindows) {
  const struct {
    const char* what;
    EntryFacts facts;
    bool link;
  } cases[] = {
      {"plain file", {false, true, 1, false}, false},
      {"hard link at its own name", {false, true, 2, true}, false},
      {"hard link, Windows gives another name", {false, false, 2, false}, false},
      {"Windows file elsewhere with one name", {false, false, 1, false}, true},
      {"Windows symbolic link", {true, true, 1, false}, true},
      {"Windows link to a file with two names", {true, false, 2, false}, true},
      {"Unix link under Wine", {false, false, 1, true}, true},
      {"Unix link under Wine to a file with two names", {false, false, 2, true}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_link_by(c.facts), c.link) << c.what;
}

class LinkSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.created());
    // The player's own files, kept outside the install folder.
    ASSERT_TRUE(write_file(outside + L"\\save1.dat", "my save"));
    ASSERT_TRUE(write_file(outside + L"\\mods\\mod.txt", "my mod"));
  }

  // The links go before the scratch folder, whose clean-up would read through them: where they
  // were made (a link whose target is gone is not even listed) and wherever the code under test
  // moved them.
  void TearDown() override {
    for (const std::wstring& at : links_made) test::remove_unix_link(at);
    remove_links(scratch.path());
  }

  static void remove_links(const std::wstring& dir) {
    for (const std::wstring& name : list(dir)) {
      const std::wstring path = dir + L"\\" + name;
      auto found = is_link(from_wide(path));
      if (found && *found) test::remove_unix_link(path);
      else if (test::is_dir(path)) remove_links(path);
    }
  }

  bool link(const std::wstring& target, const std::wstring& at) {
    links_made.push_back(at);
    return test::make_unix_link(target, at);
  }

  // Links to the save file and to the mods folder inside `dir`\data, or the test is skipped.
  void plant_links(const std::wstring& dir) {
    test::make_dirs(dir + L"\\data");
    if (!link(outside + L"\\save1.dat", dir + L"\\data\\save1.dat") ||
        !link(outside + L"\\mods", dir + L"\\data\\mods"))
      GTEST_SKIP() << "Unix links can be made only under Wine";
  }

  void expect_outside_intact() {
    EXPECT_EQ(read_file(outside + L"\\save1.dat"), "my save");
    EXPECT_EQ(read_file(outside + L"\\mods\\mod.txt"), "my mod");
  }

  std::vector<std::wstring> links_made;
  test::ScratchDir scratch{L"kv-links-"};
  std::wstring outside = scratch.file(L"outside");
  std::wstring install = scratch.file(L"install");
};

TEST_F(LinkSafety, LinksAreRecognisedByWhereTheirHandleLeads) {
  const std::wstring tree = install + L"\\tree";
  ASSERT_TRUE(write_file(tree + L"\\plain.txt", "x"));
  plant_links(tree);
  if (IsSkipped()) return;
  for (const auto& [path, link] : std::vector<std::pair<std::wstring, bool>>{
           {tree, false},
           {tree + L"\\plain.txt", false},
           {tree + L"\\data", false},
           {tree + L"\\data\\save1.dat", true},
           {tree + L"\\data\\mods", true},
           {tree + L"\\missing", false},
       }) {
    auto found = is_link(from_wide(path));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, link) << to_utf8_lossy(from_wide(path));
  }
}

TEST_F(LinkSafety, DeletingATreeLeavesLinksAndTheirTargets) {
  const std::wstring tree = install + L"\\tree";
  ASSERT_TRUE(write_file(tree + L"\\game.exe", "old"));
  ASSERT_TRUE(write_file(tree + L"\\data\\level.dat", "level"));
  plant_links(tree);
  if (IsSkipped()) return;

  Status done = delete_tree(from_wide(tree));
  ASSERT_FALSE(done);
  EXPECT_TRUE(starts_with(done.error().text(), kLinkLeft)) << done.error().text();
  EXPECT_NE(done.error().text().find("（共 2 个）"), std::string::npos) << done.error().text();
  expect_outside_intact();
  // Everything else is gone; the links stay, with the folders holding them.
  EXPECT_FALSE(exists(tree + L"\\game.exe"));
  EXPECT_FALSE(exists(tree + L"\\data\\level.dat"));
  std::vector<std::wstring> left = list(tree + L"\\data");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::wstring>{L"mods", L"save1.dat"}));
}

TEST_F(LinkSafety, ALinkToASiblingWhoseNameContinuesTheFoldersIsLeft) {
  // tree\x leads to tree_x, tree\y to tree_y: each final path begins with the folder's and ends
  // with the link's name.
  const std::wstring tree = install + L"\\tree";
  ASSERT_TRUE(write_file(tree + L"\\game.exe", "old"));
  ASSERT_TRUE(write_file(install + L"\\tree_x", "the player's file"));
  ASSERT_TRUE(write_file(install + L"\\tree_y\\save.dat", "the player's save"));
  if (!link(install + L"\\tree_x", tree + L"\\x") || !link(install + L"\\tree_y", tree + L"\\y"))
    GTEST_SKIP() << "Unix links can be made only under Wine";

  Status done = delete_tree(from_wide(tree));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), kLinkLeft + to_utf8_lossy(from_wide(tree + L"\\x")) + "（共 2 个）");
  EXPECT_EQ(read_file(install + L"\\tree_x"), "the player's file");
  EXPECT_EQ(read_file(install + L"\\tree_y\\save.dat"), "the player's save");
  std::vector<std::wstring> left = list(tree);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::wstring>{L"x", L"y"}));
}

TEST_F(LinkSafety, ALargeTreeDeletedOnSeveralThreadsLeavesTheSameLinks) {
  // Enough files that the deletion shares them among threads; the links sit among them, and the
  // folders that hold them stay, while everything else goes, read-only files included.
  const std::wstring tree = install + L"\\tree";
  for (int i = 0; i < 400; ++i) {
    const std::wstring file = tree + L"\\d" + std::to_wstring(i % 9) + L"\\e" + std::to_wstring(i % 4) + L"\\f" +
                              std::to_wstring(i) + L".dat";
    ASSERT_TRUE(write_file(file, "old"));
    if (i % 50 == 0) {
      ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    }
  }
  plant_links(tree + L"\\d5\\e2");
  if (IsSkipped()) return;

  // The link named is the first the walk meets, whichever thread found it.
  const std::wstring first = tree + L"\\d5\\e2\\data\\" + list(tree + L"\\d5\\e2\\data").front();
  Status done = delete_tree(from_wide(tree));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), kLinkLeft + to_utf8_lossy(from_wide(first)) + "（共 2 个）");
  expect_outside_intact();
  EXPECT_EQ(list(tree), std::vector<std::wstring>{L"d5"});
  EXPECT_EQ(list(tree + L"\\d5"), std::vector<std::wstring>{L"e2"});
  EXPECT_EQ(list(tree + L"\\d5\\e2"), std::vector<std::wstring>{L"data"});
  std::vector<std::wstring> left = list(tree + L"\\d5\\e2\\data");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::wstring>{L"mods", L"save1.dat"}));
}

TEST_F(LinkSafety, ATreeThatIsItselfALinkIsLeft) {
  test::make_dirs(install);
  if (!link(outside, install + L"\\tree")) GTEST_SKIP() << "Unix links can be made only under Wine";
  Status done = delete_tree(from_wide(install + L"\\tree"));
  ASSERT_FALSE(done);
  EXPECT_TRUE(starts_with(done.error().text(), kLinkLeft)) << done.error().text();
  expect_outside_intact();
}

TEST_F(LinkSafety, UpdateOverAGameHoldingLinksKeepsThePlayersFilesAndTheLock) {
  const std::wstring game = install + L"\\Game";
  ASSERT_TRUE(write_file(game + L"\\game.exe", "old"));
  plant_links(game);
  if (IsSkipped()) return;
  auto made = test::staging_with_new_game(install + L"\\work");
  ASSERT_TRUE(made) << made.error().text();
  TempDir staging = std::move(*made);
  const std::wstring s = to_wide(staging.path());

  Status done = publish_game(staging, from_wide(game));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(read_file(game + L"\\game.exe"), "new");
  expect_outside_intact();
  // What could not be deleted keeps the lock and the marker: a later start's recovery tries again,
  // and it too leaves the player's files alone.
  EXPECT_TRUE(exists(s + L"\\.kavrelgame.lock"));
  EXPECT_TRUE(exists(s + L"\\.kavrelgame.published"));
  std::vector<std::string> lines;
  ASSERT_TRUE(recover_stale_dirs(from_wide(install + L"\\work"), from_wide(game),
                                 [&](std::string_view line) { lines.emplace_back(line); }));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(kLinkLeft), std::string::npos) << lines[0];
  EXPECT_TRUE(exists(s + L"\\.kavrelgame.lock"));
  EXPECT_EQ(read_file(game + L"\\game.exe"), "new");
  expect_outside_intact();
}

TEST_F(LinkSafety, AGameThatIsALinkIsNotSwapped) {
  ASSERT_TRUE(write_file(outside + L"\\Game\\game.exe", "old"));
  test::make_dirs(install);
  const std::wstring game = install + L"\\Game";
  if (!link(outside + L"\\Game", game)) GTEST_SKIP() << "Unix links can be made only under Wine";
  auto made = test::staging_with_new_game(install + L"\\work");
  ASSERT_TRUE(made) << made.error().text();
  TempDir staging = std::move(*made);
  const std::wstring s = to_wide(staging.path());

  Status done = publish_game(staging, from_wide(game));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "游戏目录是指向其他位置的链接，为免改动那里的文件，未更新游戏：" + to_utf8_lossy(from_wide(game)));
  EXPECT_EQ(read_file(game + L"\\game.exe"), "old");  // still the link, still leading there
  EXPECT_EQ(read_file(outside + L"\\Game\\game.exe"), "old");
  EXPECT_FALSE(exists(s));
}

TEST_F(LinkSafety, ALinkInTheLiftedFolderIsRefusedBeforeItMoves) {
  const std::wstring root = install + L"\\Game";
  ASSERT_TRUE(write_file(root + L"\\GameSetup\\game.exe", "new"));
  plant_links(root + L"\\GameSetup");
  if (IsSkipped()) return;
  Status done = merge_directory(from_wide(root + L"\\GameSetup"), from_wide(root));
  ASSERT_FALSE(done);
  EXPECT_TRUE(starts_with(done.error().text(), kMoveRefused)) << done.error().text();
  expect_outside_intact();
}

// A hard link is an ordinary file: the link check lets it move, and deleting the tree takes only
// that name, never the data its other name keeps. A Unix link to such a file is still a link.
TEST_F(LinkSafety, AHardLinkedFileIsAnOrdinaryFileAndItsDeletionKeepsTheOtherName) {
  ASSERT_TRUE(write_file(outside + L"\\shared.dat", "shared"));
  test::make_dirs(install + L"\\tree");
  ASSERT_TRUE(CreateHardLinkW(test::lp(install + L"\\tree\\shared.dat").c_str(),
                              test::lp(outside + L"\\shared.dat").c_str(), nullptr));
  auto found = is_link(from_wide(install + L"\\tree\\shared.dat"));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(*found);
  if (link(outside + L"\\shared.dat", install + L"\\tree\\through.dat")) {
    found = is_link(from_wide(install + L"\\tree\\through.dat"));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE(*found);
    test::remove_unix_link(install + L"\\tree\\through.dat");
  }
  Status deleted = delete_tree(from_wide(install + L"\\tree"));
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_FALSE(exists(install + L"\\tree"));
  EXPECT_EQ(read_file(outside + L"\\shared.dat"), "shared");
}

TEST_F(LinkSafety, AMoveRefusesASourceThatIsALink) {
  test::make_dirs(install);
  ASSERT_TRUE(write_file(install + L"\\plain.txt", "plain"));
  const std::wstring save_link = install + L"\\save_link", mods_link = install + L"\\mods_link";
  if (!link(outside + L"\\save1.dat", save_link) || !link(outside + L"\\mods", mods_link))
    GTEST_SKIP() << "Unix links can be made only under Wine";
  const std::string taken = os_error(ERROR_ALREADY_EXISTS).text();
  const struct {
    std::wstring from, to;
    std::string error;
  } cases[] = {
      {save_link, install + L"\\moved", kMoveRefused + to_utf8_lossy(from_wide(save_link))},
      {mods_link, install + L"\\moved", kMoveRefused + to_utf8_lossy(from_wide(mods_link))},
      // A link where the entry would go is no reason to refuse: an existing name is never replaced.
      {install + L"\\plain.txt", save_link, taken},
  };
  for (const auto& c : cases) {
    Status done = move_entry(from_wide(c.from), from_wide(c.to));
    ASSERT_FALSE(done) << to_utf8_lossy(from_wide(c.from));
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_TRUE(exists(c.from));
  }
  EXPECT_FALSE(exists(install + L"\\moved"));
  EXPECT_EQ(read_file(install + L"\\plain.txt"), "plain");
  expect_outside_intact();
}

TEST_F(LinkSafety, RecoveryNeverEntersOrMovesALink) {
  const std::wstring work = install + L"\\work";
  const std::wstring game = install + L"\\Game";
  // A staging name that is a link to a folder with a lock file in it, and a parked game that is a link.
  ASSERT_TRUE(write_file(outside + L"\\.kavrelgame.lock", ""));
  test::make_dirs(work);
  if (!link(outside, work + L"\\.kavrelgame-install-Linked")) GTEST_SKIP() << "Unix links can be made only under Wine";
  const std::wstring parked = work + L"\\.kavrelgame-install-Parked";
  test::make_stale(parked);
  ASSERT_TRUE(link(outside + L"\\mods", parked + L"\\PreviousGame"));

  std::vector<std::string> lines;
  ASSERT_TRUE(recover_stale_dirs(from_wide(work), from_wide(game),
                                 [&](std::string_view line) { lines.emplace_back(line); }));
  expect_outside_intact();
  EXPECT_TRUE(exists(outside + L"\\.kavrelgame.lock"));
  EXPECT_FALSE(exists(game));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "旧游戏目录是链接，未恢复：" + to_utf8_lossy(from_wide(parked + L"\\PreviousGame")));
  EXPECT_FALSE(exists(parked + L"\\.kavrelgame.lock"));  // left for the user, never judged again
}

}  // namespace
}  // namespace kavrel
