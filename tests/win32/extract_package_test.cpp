#include "installer/extract_package_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "../unit/zip_fixture.h"
#include "installer/publish_game.h"
#include "installer/random_access_file.h"
#include "installer_fs.h"
#include "platform/delete_tree.h"
#include "platform/system_error.h"
#include "scratch_dir.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

using fixture::dir;
using fixture::file;
using fixture::FixtureEntry;
using test::exists;
using test::list;
using test::read_file;
using test::x86_pe;

class ExtractPackage : public ::testing::Test {
 protected:
  Result<TempDir> extract(const std::vector<FixtureEntry>& entries, std::string_view start = "bin/game.exe",
                          const fixture::FixtureOptions& options = {}, const ExtractionCalls& calls = {}) {
    const auto built = fixture::build_zip(entries, options);
    const std::string bytes(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size());
    EXPECT_TRUE(test::write_file(zip, bytes));
    return extract_package(from_wide(zip), from_wide(work), start, calls);
  }
  std::string u8(const std::wstring& w) { return to_utf8_lossy(from_wide(w)); }
  // `text` with the staging directory's random name shown as "<staging>".
  std::string with_staging_shown(std::string text) {
    const std::string prefix = u8(work) + "\\.kavrelgame-install-";
    const std::size_t at = text.find(prefix);
    if (at != std::string::npos) text.replace(at, std::min(prefix.size() + 6, text.size() - at), "<staging>");
    return text;
  }
  // After a failure: no staging directory left, and nothing but the package and work_dir around.
  void expect_nothing_left() {
    EXPECT_TRUE(list(work).empty());
    EXPECT_EQ(list(scratch.path()), (std::vector<std::wstring>{L".kavrelgame-work", L"GameSetup.zip"}));
  }

  // Has to be declared before work and zip: members are initialised in declaration order, and both
  // paths come from it.
  test::ScratchDir scratch{L"kv-extract-"};
  std::wstring work = scratch.file(L".kavrelgame-work");
  std::wstring zip = scratch.file(L"GameSetup.zip");
};

// Covers deflated and stored entries, a file whose parent folders have no entries of their own
// (data/sub), and a folder with nothing in it. The lock file lies beside Game, so it does not
// become part of the game.
TEST_F(ExtractPackage, WritesEveryEntryBelowGameInTheStaging) {
  auto staged = extract({dir("bin/"), file("bin/game.exe", x86_pe()), file("data/sub/level.dat", "level", 0),
                         dir("empty/"), file("readme.txt", std::string(300000, 'r'))});
  ASSERT_TRUE(staged) << staged.error().text();
  const std::wstring root = to_wide(staged->path()) + L"\\Game";
  EXPECT_EQ(to_wide(staged->path()).rfind(work + L"\\.kavrelgame-install-", 0), 0u);
  EXPECT_EQ(read_file(root + L"\\bin\\game.exe"), x86_pe());
  EXPECT_EQ(read_file(root + L"\\data\\sub\\level.dat"), "level");
  EXPECT_EQ(read_file(root + L"\\readme.txt"), std::string(300000, 'r'));
  EXPECT_TRUE(test::is_dir(root + L"\\empty"));
  EXPECT_TRUE(exists(to_wide(staged->path()) + L"\\.kavrelgame.lock"));
}

// The first game.exe is not a PE file, so the start file check passes only if the second one,
// spelled with a backslash, replaced it.
TEST_F(ExtractPackage, BackslashNamesMeetTheSlashOnesAndTheLaterEntryWins) {
  auto staged = extract({file("bin/game.exe", "first"), file("bin\\game.exe", x86_pe()), file("a\\b\\c.txt", "c")});
  ASSERT_TRUE(staged) << staged.error().text();
  const std::wstring root = to_wide(staged->path()) + L"\\Game";
  EXPECT_EQ(read_file(root + L"\\bin\\game.exe"), x86_pe());
  EXPECT_EQ(read_file(root + L"\\a\\b\\c.txt"), "c");
}

TEST_F(ExtractPackage, UnsafeNamesRefuseTheWholeArchive) {
  // The groups are: steps upward, drive letters with and without a slash, rooted and network
  // paths, empty and dot names, stream and wildcard characters, a control character, the trailing
  // dot or space that Windows drops, and device names in either case, with an extension or below a
  // folder.
  const char* names[] = {
      "../evil.dll", "a/../../evil.dll", "C:/evil.dll", "C:evil.dll", "/evil.dll", "\\evil.dll",
      "\\\\server\\share\\evil.dll", "//server/share/evil.dll", "", ".", "./",
      "evil.dll:stream", "a<b", "a|b", "a?b", "a*b", "a\"b", "ctl\x01", "dot.", "space ",
      "CON", "nul.txt", "dir/Com1.log", "LPT9",
  };
  for (const char* name : names) {
    // The sound first entry has to be removed again with the rest. The archive has no start file
    // either, so the expected text also shows that the unsafe name is what gets reported.
    auto staged = extract({file("first.txt", "written before"), file(name, "evil")});
    ASSERT_FALSE(staged) << name;
    EXPECT_EQ(staged.error().text(), std::string("游戏 ZIP 包含不安全路径：") + name);
    expect_nothing_left();
  }
}

// The contents of GameSetup end up directly in Game, next to the other top-level entries, and the
// start path is looked up in that lifted tree.
TEST_F(ExtractPackage, GameSetupFolderIsLiftedOneLevel) {
  auto staged = extract({dir("GameSetup/"), dir("GameSetup/bin/"), file("GameSetup/bin/game.exe", x86_pe()),
                         file("GameSetup/data/x.dat", "x"), file("top.txt", "top")});
  ASSERT_TRUE(staged) << staged.error().text();
  const std::wstring root = to_wide(staged->path()) + L"\\Game";
  EXPECT_EQ(read_file(root + L"\\bin\\game.exe"), x86_pe());
  EXPECT_EQ(read_file(root + L"\\data\\x.dat"), "x");
  EXPECT_EQ(read_file(root + L"\\top.txt"), "top");
  EXPECT_FALSE(exists(root + L"\\GameSetup"));
}

// Both entries would end as Game\a.txt. Two entries with the same name resolve to the later one,
// but a clash caused by the lift is an error.
TEST_F(ExtractPackage, GameSetupThatCollidesWithATopLevelFileFails) {
  auto staged = extract({file("GameSetup/a.txt", "inner"), file("a.txt", "outer"), file("bin/game.exe", x86_pe())});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text().rfind("游戏 ZIP 与现有文件冲突：", 0), 0u) << staged.error().text();
  EXPECT_NE(staged.error().text().find("\\Game\\a.txt"), std::string::npos);
  expect_nothing_left();
}

// Every file below `dir` with its contents, by path relative to `dir`.
std::map<std::wstring, std::string> tree_of(const std::wstring& dir, const std::wstring& below = L"") {
  std::map<std::wstring, std::string> files;
  // The relative path begins with a backslash, so keys look like \bin\game.exe. Empty folders
  // leave no key, which is why callers have to check those separately.
  for (const std::wstring& name : list(dir + below)) {
    const std::wstring relative = below + L"\\" + name;
    if (test::is_dir(dir + relative)) files.merge(tree_of(dir, relative));
    else files[relative] = read_file(dir + relative);
  }
  return files;
}

TEST_F(ExtractPackage, APackageWhollyInGameSetupEndsAsTheLiftLeavesIt) {
  // Such a package is written in place at once; one more top-level file makes the same entries go
  // through the extraction and the lift, and the two trees (or the two errors) must agree.
  FixtureEntry damaged = file("GameSetup/bad.bin", "the real content", 0);
  damaged.raw_data = "the fake content";
  const struct {
    const char* what;
    std::vector<FixtureEntry> entries;
    std::string fails_naming = {};  // the end of both errors' messages, when it fails
  } cases[] = {
      {"folders and files", {dir("GameSetup/"), dir("GameSetup/bin/"), file("GameSetup/bin/game.exe", x86_pe()),
                             dir("GameSetup/empty/"), file("GameSetup/data/x.dat", "x")}},
      {"the folder's name in other cases", {file("GameSetup/bin/game.exe", x86_pe()), file("gamesetup/Data/x.dat", "x"),
                                            file("GAMESETUP\\data\\y.dat", "y")}},
      {"a GameSetup inside it", {file("GameSetup/bin/game.exe", x86_pe()), file("GameSetup/GameSetup/x.txt", "x")}},
      {"the later entry wins", {file("GameSetup/bin/game.exe", x86_pe()), file("GameSetup/a.txt", "1"),
                                file("GameSetup\\A.txt", "2")}},
      {"a damaged entry", {file("GameSetup/bin/game.exe", x86_pe()), damaged}, "\\Game\\GameSetup\\bad.bin"},
      {"a file and a folder of the same name",
       {file("GameSetup/bin/game.exe", x86_pe()), file("GameSetup/thing", "x"), file("GameSetup/thing/inner.txt", "x")},
       "\\Game\\GameSetup\\thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in_place = extract(c.entries);
    std::vector<FixtureEntry> mixed = c.entries;
    mixed.push_back(file("top.txt", "top"));
    auto lifted = extract(mixed);
    ASSERT_EQ(bool(in_place), c.fails_naming.empty());
    ASSERT_EQ(bool(lifted), c.fails_naming.empty());
    if (!in_place) {
      const std::string& tail = c.fails_naming;
      for (const std::string& text : {in_place.error().message(), lifted.error().message()})
        EXPECT_EQ(text.substr(text.size() - std::min(tail.size(), text.size())), tail) << text;
      expect_nothing_left();
      continue;
    }
    auto expected = tree_of(to_wide(lifted->path()) + L"\\Game");
    EXPECT_EQ(expected.erase(L"\\top.txt"), 1u);
    EXPECT_EQ(tree_of(to_wide(in_place->path()) + L"\\Game"), expected);
    EXPECT_EQ(test::is_dir(to_wide(in_place->path()) + L"\\Game\\empty"),
              test::is_dir(to_wide(lifted->path()) + L"\\Game\\empty"));
  }
}

TEST_F(ExtractPackage, EntriesTheReaderRefuses) {
  FixtureEntry encrypted = file("bin/game.exe", x86_pe(), 0);
  encrypted.encrypted = true;
  auto staged = extract({encrypted});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "读取游戏 ZIP 条目失败: Password required to decrypt file");
  expect_nothing_left();

  // Method 12 is bzip2. The first entry is fine and may already be written, so this also checks
  // the cleanup.
  staged = extract({file("ok.txt", "ok"), file("bin/game.exe", x86_pe(), 12)});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "读取游戏 ZIP 条目失败: Compression method not supported");
  expect_nothing_left();
}

TEST_F(ExtractPackage, CrcFailureNamesTheTarget) {
  FixtureEntry damaged = file("bin/data.bin", "the real content", 0);
  damaged.raw_data = "the fake content";  // same length, other bytes: only the CRC-32 can tell
  auto staged = extract({damaged, file("bin/game.exe", x86_pe())});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message().rfind("解压文件失败：", 0), 0u) << staged.error().text();
  EXPECT_NE(staged.error().message().find("\\Game\\bin\\data.bin"), std::string::npos) << staged.error().text();
  // The outer message names the target, and the cause must still be there beneath it.
  EXPECT_GE(staged.error().chain().size(), 2u);
  expect_nothing_left();
}

TEST_F(ExtractPackage, Zip64AndCodePage437Names) {
  FixtureEntry big = file("bin/game.exe", x86_pe());
  big.zip64 = true;
  // The literal is split after \x81 because a hex escape takes in as many hex digits as follow,
  // and the "be" of "ber" would be read as part of it. In code page 437, 0x81 is ü and 0x9C is £.
  FixtureEntry cp437 = file("\x81" "ber/\x9c" ".txt", "pound", 0);  // "über/£.txt" without the UTF-8 flag
  FixtureEntry utf8 = file("中文/名字.txt", "utf8", 0);
  // This flag tells the reader that the name is UTF-8; without it the bytes would be read as code
  // page 437, as for the entry above.
  utf8.utf8 = true;
  fixture::FixtureOptions options;
  options.zip64_end = true;
  auto staged = extract({big, cp437, utf8}, "bin/game.exe", options);
  ASSERT_TRUE(staged) << staged.error().text();
  const std::wstring root = to_wide(staged->path()) + L"\\Game";
  EXPECT_EQ(read_file(root + L"\\bin\\game.exe"), x86_pe());
  EXPECT_EQ(read_file(root + L"\\\u00FCber\\\u00A3.txt"), "pound");
  EXPECT_EQ(read_file(root + L"\\\u4E2D\u6587\\\u540D\u5B57.txt"), "utf8");
}

// Three kinds of refusal: a path that is not relative and inside Game, a path with no file behind
// it, and a file that is not a PE program. "bin" exists as a folder and still counts as not found.
TEST_F(ExtractPackage, StartPathRules) {
  struct Case {
    const char* start;
    const char* message;
  } cases[] = {
      {"../bin/game.exe", "GameInfo.start_path 必须是 Game 目录内的相对路径"},
      {"C:\\bin\\game.exe", "GameInfo.start_path 必须是 Game 目录内的相对路径"},
      {".", "GameInfo.start_path 必须是 Game 目录内的相对路径"},
      {"bin/missing.exe", "游戏 ZIP 中未找到启动文件：bin/missing.exe"},
      {"bin", "游戏 ZIP 中未找到启动文件：bin"},
      {"readme.txt", "游戏启动文件不是有效的 PE 程序：readme.txt"},
  };
  for (const Case& c : cases) {
    auto staged = extract({file("bin/game.exe", x86_pe()), file("readme.txt", std::string(100, 'r'))}, c.start);
    ASSERT_FALSE(staged) << c.start;
    EXPECT_EQ(staged.error().message(), c.message);
    expect_nothing_left();
  }
}

TEST_F(ExtractPackage, AFileAndAFolderOfTheSameName) {
  const FixtureEntry game = file("bin/game.exe", x86_pe());
  const std::string denied = os_error(ERROR_ACCESS_DENIED).text(), taken = os_error(ERROR_ALREADY_EXISTS).text();
  const struct {
    const char* what;
    std::vector<FixtureEntry> entries;
    std::string text;
  } cases[] = {
      {"a file over a folder", {dir("thing/"), file("thing", "x"), game},
       "创建解压文件失败：<staging>\\Game\\thing: " + denied},
      {"a folder over a file", {file("thing", "x"), dir("thing/"), game},
       "创建解压目录失败：<staging>\\Game\\thing: " + taken},
      {"a file's folder over a file", {file("thing", "x"), file("thing/inner.txt", "x"), game},
       "创建解压目录失败：<staging>\\Game\\thing: " + taken},
      // Not wholly in a "GameSetup" folder: nothing is lifted, and the folder meets the file.
      {"a GameSetup file, then the folder",
       {file("GameSetup", "x"), dir("GameSetup/"), file("GameSetup/bin/game.exe", x86_pe())},
       "创建解压目录失败：<staging>\\Game\\GameSetup: " + taken},
      {"a GameSetup file, then a file in the folder",
       {file("GameSetup", "x"), file("GameSetup/bin/game.exe", x86_pe())},
       "创建解压目录失败：<staging>\\Game\\GameSetup\\bin: " + taken},
  };
  for (const auto& c : cases) {
    auto staged = extract(c.entries);
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(with_staging_shown(staged.error().text()), c.text) << c.what;
    expect_nothing_left();
  }
}

TEST_F(ExtractPackage, ArchiveThatCannotBeOpenedOrRead) {
  auto staged = extract_package(from_wide(scratch.file(L"absent.zip")), from_wide(work), "bin/game.exe");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "打开游戏压缩包失败：" + u8(scratch.file(L"absent.zip")));
  // expect_nothing_left() would not do here, since it expects GameSetup.zip and no package has
  // been written yet.
  EXPECT_TRUE(list(work).empty());

  ASSERT_TRUE(test::write_file(zip, "this is not a zip archive at all"));
  staged = extract_package(from_wide(zip), from_wide(work), "bin/game.exe");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "读取游戏 ZIP 目录失败");
  EXPECT_GE(staged.error().chain().size(), 2u);
  expect_nothing_left();
}

// The package as it arrives: every read first notes whether the work folder holds anything yet;
// a refused package's reads all fail, as the arriving file's do once the download is refused.
class WatchedArchive final : public RandomAccessFile {
 public:
  WatchedArchive(const fixture::BuiltZip& built, std::wstring work, bool refused)
      : bytes_(memory_file(built.bytes)), work_(std::move(work)), refused_(refused) {}
  std::uint64_t size() const override { return bytes_->size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const override {
    if (!first_read_saw_) first_read_saw_ = list(work_);
    if (refused_) return Error("游戏包未下载完成");
    return bytes_->read_at(offset, buffer);
  }
  mutable std::optional<std::vector<std::wstring>> first_read_saw_;  // the extraction reads the directory alone

 private:
  std::unique_ptr<RandomAccessFile> bytes_;
  std::wstring work_;
  bool refused_;
};

// The directory of a package still arriving is read before the staging folder is made: a package
// refused before any of it may be read (its signature unchecked) leaves nothing on disk.
TEST_F(ExtractPackage, AnArrivingPackagesDirectoryIsReadBeforeTheStagingFolderIsMade) {
  const auto built = fixture::build_zip({file("bin/game.exe", x86_pe()), file("readme.txt", "read me")});
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "read");
    const auto archive = std::make_shared<WatchedArchive>(built, work, refused);
    Result<TempDir> staged = extract_package(archive, {}, from_wide(work), "bin/game.exe");
    ASSERT_TRUE(archive->first_read_saw_);
    EXPECT_EQ(*archive->first_read_saw_, std::vector<std::wstring>{});
    if (refused) {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().text(), "读取游戏 ZIP 目录失败: 游戏包未下载完成");
      EXPECT_TRUE(list(work).empty());
    } else {
      ASSERT_TRUE(staged) << staged.error().text();
      EXPECT_EQ(read_file(to_wide(staged->path()) + L"\\Game\\readme.txt"), "read me");
    }
  }
}

TEST_F(ExtractPackage, WorkDirThatCannotBeMadeIsNamed) {
  ASSERT_TRUE(test::write_file(work, "a file where the work folder goes"));
  // The package does not exist either, so getting this message shows that the work folder is made
  // before the package is opened.
  auto staged = extract_package(from_wide(zip), from_wide(work + L"\\sub"), "bin/game.exe");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "创建游戏解压临时目录失败：" + u8(work + L"\\sub"));
}

// Entries are written on several threads; a big entry is still being written when the entries
// after it are reached, so these cases see whether the result is still that of a plain loop.
std::string big_data(char seed) {
  // 6 MiB, large enough that its writing is likely to be under way when later entries come up.
  std::string data(6u << 20, '\0');
  // A small generator with a fixed seed: the same letter gives the same bytes in each run, and
  // different letters give different data that deflate can hardly shrink. Unsigned arithmetic
  // wraps, so the overflow is well defined. The top byte is used because the low bits of such a
  // generator repeat quickly.
  std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// Stored and not deflated, so the replaced bytes read without a decoding error and the checksum is
// the first thing to object.
FixtureEntry damaged_big(std::string name) {
  FixtureEntry e = file(std::move(name), big_data('a'), 0);
  e.raw_data = big_data('b');  // same length, other bytes: the CRC-32 fails at the very end
  return e;
}

TEST_F(ExtractPackage, ManyEntriesOnSeveralThreadsEachGetTheirOwnData) {
  std::vector<FixtureEntry> entries{file("bin/game.exe", x86_pe())};
  // Filler lengths run from 0 to below 5000 and every third entry is stored. The index at the end
  // of the data makes each content unique, so data that reached the wrong file would show. For i =
  // 52 the data is 5044 % 5000 = 44 letters "A" followed by "52".
  for (int i = 0; i < 400; ++i) {
    const std::string name = "d" + std::to_string(i % 13) + "/f" + std::to_string(i) + ".dat";
    entries.push_back(file(name, std::string(static_cast<std::size_t>(i * 97 % 5000), static_cast<char>('A' + i % 26)) +
                                     std::to_string(i), i % 3 == 0 ? 0 : 8));
  }
  auto staged = extract(entries);
  ASSERT_TRUE(staged) << staged.error().text();
  const std::wstring root = to_wide(staged->path()) + L"\\Game";
  // Starts at 1 because entry 0 is game.exe.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    std::wstring name = to_wide(to_utf16(entries[i].name));
    for (auto& c : name)
      if (c == L'/') c = L'\\';
    ASSERT_EQ(read_file(root + L"\\" + name), entries[i].data) << entries[i].name;
  }
}

TEST_F(ExtractPackage, LaterEntryWinsOverABigEarlierOneForTheSameFile) {
  // The names differ in case only: the file system takes them for one file.
  auto staged = extract({file("data/pack.bin", big_data('p')), file("DATA/Pack.BIN", "the later entry"),
                         file("bin/game.exe", x86_pe())});
  ASSERT_TRUE(staged) << staged.error().text();
  const std::wstring root = to_wide(staged->path()) + L"\\Game";
  EXPECT_EQ(read_file(root + L"\\data\\pack.bin"), "the later entry");
  // One name in the folder, in the spelling of the first entry: the later one wrote into the
  // existing file and did not add a second.
  EXPECT_EQ(list(root + L"\\data"), (std::vector<std::wstring>{L"pack.bin"}));
}

// The names of finished files are dropped after some hundreds: a name met again that far on still
// behaves as in a plain loop.
TEST_F(ExtractPackage, AFileMetAgainAfterManyOthersIsTheLaterEntryOrBlocksADirectory) {
  std::vector<FixtureEntry> many;
  for (int i = 0; i < 1200; ++i) many.push_back(file("data/" + std::to_string(i) + ".txt", std::to_string(i), 0));
  {
    std::vector<FixtureEntry> entries{file("data/pack.bin", big_data('p'))};
    entries.insert(entries.end(), many.begin(), many.end());
    entries.push_back(file("DATA/Pack.BIN", "the later entry"));
    entries.push_back(file("bin/game.exe", x86_pe()));
    auto staged = extract(entries);
    ASSERT_TRUE(staged) << staged.error().text();
    const std::wstring root = to_wide(staged->path()) + L"\\Game";
    EXPECT_EQ(read_file(root + L"\\data\\pack.bin"), "the later entry");
    EXPECT_EQ(read_file(root + L"\\data\\1199.txt"), "1199");
  }
  {
    std::vector<FixtureEntry> entries{file("thing", big_data('t'))};
    entries.insert(entries.end(), many.begin(), many.end());
    entries.push_back(file("thing/inner.txt", "x"));
    auto staged = extract(entries);
    ASSERT_FALSE(staged);
    EXPECT_EQ(with_staging_shown(staged.error().message()), "创建解压目录失败：<staging>\\Game\\thing")
        << staged.error().text();
    expect_nothing_left();
  }
}

// The flush of every extracted file is replaced to see when it is made, and to refuse it: it is the
// system's on the extraction's threads, so the recording is guarded.
struct FlushSeen {
  std::wstring path;   // of the handle it was made on
  LONGLONG size = -1;  // the file's length at that moment
  bool open = false;   // the writer still held the file: the path could not be opened beside it
};
std::mutex flushes_guard;
std::vector<FlushSeen> flushes;

BOOL WINAPI recording_flush(HANDLE handle) {
  FlushSeen seen;
  wchar_t path[MAX_PATH * 2];
  const DWORD n = GetFinalPathNameByHandleW(handle, path, MAX_PATH * 2, FILE_NAME_NORMALIZED);
  if (n > 0 && n < MAX_PATH * 2) seen.path.assign(path, n);
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size)) seen.size = size.QuadPart;
  HANDLE beside = CreateFileW(seen.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  seen.open = beside == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
  if (beside != INVALID_HANDLE_VALUE) CloseHandle(beside);
  {
    std::lock_guard lock(flushes_guard);
    flushes.push_back(seen);
  }
  return FlushFileBuffers(handle);
}

BOOL WINAPI failing_flush(HANDLE) {
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

// Every file of the new tree is flushed with its whole length while its writer still holds it,
// during the extraction and so before the swap renames the tree into place.
TEST_F(ExtractPackage, EveryFileIsFlushedBeforeItsCloseAndBeforeTheSwap) {
  flushes.clear();
  const std::vector<FixtureEntry> entries{file("bin/game.exe", x86_pe()), file("big.bin", big_data('f')),
                                          file("data/sub/level.dat", "level", 0), dir("empty/"),
                                          file("data/empty.txt", "")};
  auto staged = extract(entries, "bin/game.exe", {}, ExtractionCalls{.flush = &recording_flush});
  ASSERT_TRUE(staged) << staged.error().text();
  // The final paths may spell the folders above otherwise: they are matched from the staging's name on.
  const std::wstring staging = to_wide(staged->path());
  const std::wstring below = staging.substr(staging.rfind(L'\\')) + L"\\Game\\";
  std::map<std::wstring, FlushSeen> seen;  // by the path below the staged Game
  for (const FlushSeen& f : flushes) {
    const std::size_t at = f.path.find(below);
    ASSERT_NE(at, std::wstring::npos) << to_utf8_lossy(from_wide(f.path));
    EXPECT_TRUE(seen.emplace(f.path.substr(at + below.size()), f).second)
        << "flushed twice: " << to_utf8_lossy(from_wide(f.path));
  }
  std::set<std::wstring> files;
  for (const FixtureEntry& e : entries) {
    if (e.name.ends_with("/")) continue;
    std::wstring name = to_wide(to_utf16(e.name));
    std::replace(name.begin(), name.end(), L'/', L'\\');
    files.insert(name);
    ASSERT_TRUE(seen.contains(name)) << e.name << " was not flushed";
    EXPECT_EQ(seen[name].size, static_cast<LONGLONG>(e.data.size())) << e.name;
    EXPECT_TRUE(seen[name].open) << e.name << " was flushed after its close";
  }
  EXPECT_EQ(seen.size(), files.size());

  const std::size_t flushed = flushes.size();
  const std::wstring game = scratch.file(L"Game");
  ASSERT_TRUE(test::write_file(game + L"\\bin\\game.exe", "old"));
  Status published = publish_game(*staged, from_wide(game));
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(flushes.size(), flushed);  // nothing is left to flush after the rename
  EXPECT_EQ(read_file(game + L"\\big.bin"), big_data('f'));
}

TEST_F(ExtractPackage, TheFirstFailureInArchiveOrderIsReported) {
  struct Case {
    const char* what;
    std::vector<FixtureEntry> entries;
    std::string message_prefix;  // of the outermost message
    std::wstring names;          // a path the message names, if any
    ExtractionCalls calls;
  } cases[] = {
      {"damaged big entry, then an unsafe name",
       {damaged_big("big.bin"), file("../evil.dll", "x")}, "解压文件失败：", L"\\Game\\big.bin"},
      {"damaged big entry, then a damaged small one",
       {damaged_big("big.bin"), file("a.txt", "a"), [] {
          FixtureEntry e = file("small.bin", "real", 0);
          e.raw_data = "fake";
          return e;
        }()},
       "解压文件失败：", L"\\Game\\big.bin"},
      {"damaged big entry, then an unsupported method",
       {damaged_big("big.bin"), file("other.bin", "x", 12)}, "解压文件失败：", L"\\Game\\big.bin"},
      {"sound big entry, then an unsafe name", {file("big.bin", big_data('s')), file("C:/evil.dll", "x")},
       "游戏 ZIP 包含不安全路径：C:/evil.dll", L""},
      {"big file, then a directory over it", {file("thing", big_data('t')), dir("thing/")}, "创建解压目录失败：",
       L"\\Game\\thing"},
      {"big file, then a file inside it", {file("thing", big_data('t')), file("thing/inner.txt", "x")},
       "创建解压目录失败：", L"\\Game\\thing"},
      {"a disk that fails the flush", {file("a.txt", "a"), file("bin/game.exe", x86_pe())}, "写入解压文件失败：",
       L"\\Game\\a.txt", {.flush = &failing_flush}},
  };
  // The installed game, which no failure of the extraction touches.
  const std::wstring game = scratch.file(L"Game");
  ASSERT_TRUE(test::write_file(game + L"\\bin\\game.exe", "old game"));
  for (const Case& c : cases) {
    auto staged = extract(c.entries, "bin/game.exe", {}, c.calls);
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error().message().rfind(c.message_prefix, 0), 0u) << c.what << ": " << staged.error().text();
    if (!c.names.empty()) {
      EXPECT_NE(staged.error().message().find(u8(c.names)), std::string::npos) << c.what << ": " << staged.error().text();
    }
    if (c.calls.flush == &failing_flush) {
      EXPECT_EQ(staged.error().find_os_code(), std::optional<std::uint32_t>(ERROR_DISK_FULL)) << staged.error().text();
    }
    EXPECT_TRUE(list(work).empty()) << c.what;
    EXPECT_EQ(list(game), std::vector<std::wstring>{L"bin"}) << c.what;
    EXPECT_EQ(read_file(game + L"\\bin\\game.exe"), "old game") << c.what;
  }
}

// The short name is not known in advance, so a first extraction finds out which one the system
// gives the file, and the second archive then uses it as an entry name. This counts on the same
// name being given again in the new staging folder.
TEST_F(ExtractPackage, ShortNameOfAnEarlierFileMeetsItInOrder) {
  // "~" names may be the short form of another entry's file: the later entry still wins.
  auto first = extract({file("longfilename.txt", "x"), file("bin/game.exe", x86_pe())});
  ASSERT_TRUE(first) << first.error().text();
  const std::wstring long_path = to_wide(first->path()) + L"\\Game\\longfilename.txt";
  wchar_t short_path[MAX_PATH];
  const DWORD n = GetShortPathNameW(long_path.c_str(), short_path, MAX_PATH);
  first->release();
  // GetShortPathNameW returns 0 on failure and the needed size if the buffer is too small, so only
  // a value in between is a length. Everything after the last backslash is the file's name.
  const std::wstring short_name = n > 0 && n < MAX_PATH ? std::wstring(short_path, n).substr(std::wstring(short_path, n).find_last_of(L'\\') + 1) : L"";
  // Where a volume makes no short names, the call gives back the long one and there is nothing to
  // test.
  if (short_name.empty() || short_name == L"longfilename.txt") GTEST_SKIP() << "no short names here";

  auto staged = extract({file("longfilename.txt", big_data('l')), file(u8(short_name), "by its short name"),
                         file("bin/game.exe", x86_pe())});
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(read_file(to_wide(staged->path()) + L"\\Game\\longfilename.txt"), "by its short name");
}

// The name starts at 9 characters and grows by 31 per turn, so the loop stops at 319 after ten
// folders. That is beyond MAX_PATH (260), which extraction, publishing and deletion all have to
// cope with.
TEST_F(ExtractPackage, DeepTreeIsExtractedPublishedAndDeleted) {
  std::string deep = "GameSetup";
  while (deep.size() < 300) deep += "/" + std::string(30, 'd');
  auto staged = extract({file(deep + "/file.bin", "deep data"), file("GameSetup/bin/game.exe", x86_pe())});
  ASSERT_TRUE(staged) << staged.error().text();
  // Drops the ten characters of "GameSetup/", which the lift removes from the path as well.
  std::wstring inner = to_wide(to_utf16(deep.substr(10)));
  for (auto& c : inner)
    if (c == L'/') c = L'\\';
  const std::wstring game = scratch.file(L"Game");
  // An older game with a file at the same depth, so that publishing has to replace a deep tree and
  // not merely add to it.
  ASSERT_TRUE(test::write_file(game + L"\\" + inner + L"\\old.bin", "old deep"));
  Status published = publish_game(*staged, from_wide(game));
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(read_file(game + L"\\" + inner + L"\\file.bin"), "deep data");
  EXPECT_FALSE(exists(game + L"\\" + inner + L"\\old.bin"));
  // The staging folder must be gone after publishing although staged is still in scope.
  EXPECT_TRUE(list(work).empty());
  EXPECT_TRUE(delete_tree(from_wide(game)));
  EXPECT_FALSE(exists(game));
}

}  // namespace
}  // namespace kavrel
