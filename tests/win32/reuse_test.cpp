// Reuse of the installed game's files: which entries the old `Game` already holds, and the staging
// tree made from fetched entries plus old files placed by hard link or by copy. Real ZIP files on
// disk, real old games, real links under Wine.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../unit/zip_fixture.h"
#include "installer/archive_file.h"
#include "installer/extract_package_win32.h"
#include "installer/publish_game.h"
#include "installer/repair.h"
#include "installer/reuse_plan.h"
#include "installer/zip_reader.h"
#include "installer_fs.h"
#include "platform/handle.h"
#include "scratch_dir.h"
#include "support/utf16.h"
#include "unix_link.h"

namespace kavrel {
namespace {

using fixture::dir;
using fixture::file;
using fixture::FixtureEntry;
using test::read_file;
using test::write_file;
using test::x86_pe;

// More than one read buffer of the comparison and of the copy, so that both go round their loops.
std::string big(char seed) {
  std::string data(700u << 10, '\0');
  std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return data;
}

// What a handle on the file shows: its number of names and its identity.
struct FileId {
  DWORD names = 0, volume = 0, high = 0, low = 0, write_high = 0, write_low = 0;
  bool same_file(const FileId& o) const { return volume == o.volume && high == o.high && low == o.low; }
};

FileId id_of(const std::wstring& path) {
  UniqueHandle h(CreateFileW(test::lp(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !GetFileInformationByHandle(h.get(), &info)) return {};
  return {info.nNumberOfLinks, info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
          info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime};
}

// Every file below `root` with its contents; folders as "/".
std::map<std::wstring, std::string> tree_of(const std::wstring& root, const std::wstring& below = L"") {
  std::map<std::wstring, std::string> files;
  for (const std::wstring& name : test::list(root + below)) {
    const std::wstring relative = below + L"\\" + name;
    if (test::is_dir(root + relative)) {
      files[relative] = "/";
      files.merge(tree_of(root, relative));
    } else {
      files[relative] = read_file(root + relative);
    }
  }
  return files;
}

// Every file below `root` with the CRC-32 of its data and its last write time: what "unchanged" means.
std::map<std::wstring, std::pair<std::uint32_t, std::uint64_t>> stamps_of(const std::wstring& root) {
  std::map<std::wstring, std::pair<std::uint32_t, std::uint64_t>> out;
  for (const auto& [relative, data] : tree_of(root)) {
    const FileId id = id_of(root + relative);
    out[relative] = {fixture::crc_of(data), (std::uint64_t{id.write_high} << 32) | id.write_low};
  }
  return out;
}

std::vector<std::string> reused_names(const ZipArchive& archive, const ReusePlan& plan) {
  std::vector<std::string> names;
  for (const ReusedFile& r : plan.reused) names.emplace_back(archive.entry(r.entry).name);
  return names;
}

class Reuse : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.created()); }
  void TearDown() override {
    for (const std::wstring& at : links_made) test::remove_unix_link(at);
  }

  // Writes the package and opens its central directory as the download side would.
  ZipArchive package(const std::vector<FixtureEntry>& entries) {
    built = fixture::build_zip(entries);
    EXPECT_TRUE(write_file(zip, std::string(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size())));
    auto file = open_archive_file(from_wide(zip));
    EXPECT_TRUE(file) << file.error().text();
    auto archive = ZipArchive::open(*file);
    EXPECT_TRUE(archive) << archive.error().text();
    return std::move(*archive);
  }

  ReusePlan plan(const ZipArchive& archive) {
    auto planned = plan_reuse(archive, from_wide(game), ReusePlanOptions{3, cancel});
    EXPECT_TRUE(planned) << planned.error().text();
    return planned ? std::move(*planned) : ReusePlan{};
  }

  Result<TempDir> extract(const ReusePlan* reuse, const ExtractionCalls& calls = {}) {
    return extract_package(from_wide(zip), from_wide(work), "bin/game.exe", calls, reuse);
  }

  bool link(const std::wstring& target, const std::wstring& at) {
    links_made.push_back(at);
    return test::make_unix_link(target, at);
  }

  test::ScratchDir scratch{L"kv-reuse-"};
  std::wstring game = scratch.file(L"Game");
  std::wstring work = scratch.file(L".kavrelgame-work");
  std::wstring zip = scratch.file(L"GameSetup.zip");
  std::wstring outside = scratch.file(L"outside");
  fixture::BuiltZip built;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::wstring> links_made;
};

TEST_F(Reuse, AnOldFileIsReusedOnlyWhenItIsThePlainFileWithTheEntrysSizeAndCrc) {
  FixtureEntry encrypted = file("encrypted.txt", "secret", 0);
  encrypted.encrypted = true;
  const struct {
    FixtureEntry entry;
    const char* old;  // the old file's content, or null when there is none
    bool reused;
  } cases[] = {
      {file("same.txt", "same"), "same", true},
      {file("stored.txt", "stored", 0), "stored", true},
      {file("sub/deep.bin", big('d')), nullptr, true},  // its old file is written below
      {file("empty.txt", ""), "", true},
      {file("size.txt", "abcd"), "abc", false},
      {file("crc.txt", "abc"), "abd", false},
      {file("missing.txt", "gone"), nullptr, false},
      {file("folder.txt", "a folder there"), nullptr, false},
      {file("held.txt", "held"), "held", false},
      {encrypted, "secret", false},
  };
  std::vector<FixtureEntry> entries{dir("sub/")};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    entries.push_back(c.entry);
    if (c.old) {
      ASSERT_TRUE(write_file(game + L"\\" + to_wide(to_utf16(c.entry.name)), c.old));
    }
    if (c.reused) expected.push_back(c.entry.name);
  }
  ASSERT_TRUE(write_file(game + L"\\sub\\deep.bin", big('d')));
  test::make_dirs(game + L"\\folder.txt");
  // A link in the old game to a file with the entry's very data is fetched, never read through.
  entries.push_back(file("link.txt", "linked"));
  ASSERT_TRUE(write_file(outside + L"\\target.txt", "linked"));
  const bool linked = link(outside + L"\\target.txt", game + L"\\link.txt");
  const auto before = stamps_of(game);
  // Held as a program that shares nothing holds a file: it cannot be read, so it is fetched.
  UniqueHandle held(CreateFileW(test::lp(game + L"\\held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                0, nullptr));
  ASSERT_TRUE(held);

  const ZipArchive archive = package(entries);
  const ReusePlan planned = plan(archive);
  EXPECT_EQ(reused_names(archive, planned), expected);
  if (!linked) std::cout << "no Unix link here: the link case was not tried\n";
  held.reset();
  EXPECT_EQ(stamps_of(game), before);

  // The summary: fetched files and their records; a folder is made from its name alone.
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (planned.find(i) || entries[i].name.ends_with('/')) continue;
    const std::uint64_t next =
        i + 1 < entries.size() ? built.layout.local_headers[i + 1] : built.layout.central_directory;
    bytes += next - built.layout.local_headers[i];
  }
  EXPECT_EQ(repair_summary(planned), "repair=entries reused=" + std::to_string(expected.size()) +
                                         " fetched=" + std::to_string(entries.size() - 1 - expected.size()) +
                                         " bytes=" + std::to_string(bytes));
}

TEST_F(Reuse, TheOldFileIsLookedForWhereTheLiftPutsTheEntry) {
  ASSERT_TRUE(write_file(game + L"\\bin\\game.exe", x86_pe()));
  ASSERT_TRUE(write_file(game + L"\\data\\x.dat", "x"));
  ASSERT_TRUE(write_file(game + L"\\GameSetup\\kept.txt", "not where the lift puts it"));
  const struct {
    std::vector<FixtureEntry> entries;
    std::vector<std::string> reused;
  } cases[] = {
      // Wholly in the folder, and beside a top-level file; in another letter case too.
      {{file("GameSetup/bin/game.exe", x86_pe()), file("GameSetup/data/x.dat", "x")},
       {"GameSetup/bin/game.exe", "GameSetup/data/x.dat"}},
      {{file("gamesetup/bin/game.exe", x86_pe()), file("data/x.dat", "x"), file("GameSetup/kept.txt", "not where the lift puts it")},
       {"gamesetup/bin/game.exe", "data/x.dat"}},
      {{file("bin/game.exe", x86_pe()), file("other/x.dat", "x")}, {"bin/game.exe"}},
  };
  for (const auto& c : cases) {
    const ZipArchive archive = package(c.entries);
    EXPECT_EQ(reused_names(archive, plan(archive)), c.reused) << c.entries[0].name;
  }
}

TEST_F(Reuse, ACancelledComparisonEndsThePlan) {
  ASSERT_TRUE(write_file(game + L"\\a.bin", big('a')));
  const ZipArchive archive = package({file("a.bin", big('a'))});
  cancel->store(true);
  auto planned = plan_reuse(archive, from_wide(game), ReusePlanOptions{2, cancel});
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().text(), kCancelledMessage);
}

// A package over an old game that holds some of its files, one that changed, one it lacks, and a
// player's folder.
class ExtractWithReuse : public Reuse {
 protected:
  void SetUp() override {
    Reuse::SetUp();
    entries = {dir("bin/"), file("bin/game.exe", x86_pe()), file("data/a.bin", big('a'), 0),
               file("data/b.bin", big('b')), file("data/changed.txt", "new text"), file("readme.txt", "readme"),
               dir("empty/")};
    ASSERT_TRUE(write_file(game + L"\\bin\\game.exe", x86_pe()));
    ASSERT_TRUE(write_file(game + L"\\data\\a.bin", big('a')));
    ASSERT_TRUE(write_file(game + L"\\data\\b.bin", big('b')));
    ASSERT_TRUE(write_file(game + L"\\data\\changed.txt", "old text"));
    ASSERT_TRUE(write_file(game + L"\\old-only.txt", "the package lacks me"));
    ASSERT_TRUE(write_file(game + L"\\saves\\slot1.sav", "player"));
    archive.emplace(package(entries));
    auto full_staged = extract(nullptr);
    ASSERT_TRUE(full_staged) << full_staged.error().text();
    full = tree_of(to_wide(full_staged->path()) + L"\\Game");
    old_before = stamps_of(game);
    planned = plan(*archive);
    ASSERT_EQ(reused_names(*archive, planned),
              (std::vector<std::string>{"bin/game.exe", "data/a.bin", "data/b.bin"}));
  }

  std::vector<FixtureEntry> entries;
  std::optional<ZipArchive> archive;
  std::map<std::wstring, std::string> full;
  std::map<std::wstring, std::pair<std::uint32_t, std::uint64_t>> old_before;
  ReusePlan planned;
};

BOOL WINAPI refused_link(LPCWSTR, LPCWSTR, LPSECURITY_ATTRIBUTES) {
  SetLastError(ERROR_NOT_SAME_DEVICE);
  return FALSE;
}

std::vector<std::wstring> flushed;
BOOL WINAPI recording_flush(HANDLE file) {
  wchar_t path[1024] = {};
  GetFinalPathNameByHandleW(file, path, 1024, 0);
  flushed.emplace_back(path);
  return FlushFileBuffers(file);
}

TEST_F(ExtractWithReuse, TheTreeIsAFullExtractionsByHardLinkOrByCopyAndTheOldGameStaysUntouched) {
  const struct {
    const char* how;
    ExtractionCalls calls;
    bool linked;
  } ways[] = {
      {"hard link", ExtractionCalls{.flush = &recording_flush}, true},
      {"copy where the link is refused", ExtractionCalls{.flush = &recording_flush, .hard_link = &refused_link}, false},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    flushed.clear();
    auto staged = extract(&planned, way.calls);
    ASSERT_TRUE(staged) << staged.error().text();
    const std::wstring root = to_wide(staged->path()) + L"\\Game";
    EXPECT_EQ(tree_of(root), full);
    for (const ReusedFile& r : planned.reused) {
      const std::wstring relative = to_wide(r.old_path.substr(game.size()));
      const FileId placed = id_of(root + relative), old = id_of(game + relative);
      EXPECT_EQ(placed.same_file(old), way.linked) << to_utf8_lossy(from_wide(relative));
      EXPECT_EQ(placed.names, way.linked ? 2u : 1u) << to_utf8_lossy(from_wide(relative));
      // A copy is flushed like an extracted file; a link adds no data and is never opened for writing.
      bool was_flushed = false;
      for (const std::wstring& f : flushed) was_flushed |= f.ends_with(relative);
      EXPECT_EQ(was_flushed, !way.linked) << to_utf8_lossy(from_wide(relative));
    }
    EXPECT_EQ(stamps_of(game), old_before);
  }
}

TEST_F(ExtractWithReuse, AfterTheSwapAndTheDeletionOfTheOldGameTheNewTreeIsWhole) {
  // Through the extraction of an arriving package, as the download side calls it.
  auto file = open_archive_file(from_wide(zip));
  ASSERT_TRUE(file) << file.error().text();
  auto staged = extract_package(*file, {}, from_wide(work), "bin/game.exe", planned);
  ASSERT_TRUE(staged) << staged.error().text();
  Status published = publish_game(*staged, from_wide(game));
  ASSERT_TRUE(published) << published.error().text();
  // The old game went with the staging folder: only its names, never the data the new tree shares.
  EXPECT_TRUE(test::list(work).empty());
  EXPECT_EQ(tree_of(game), full);
  EXPECT_EQ(id_of(game + L"\\data\\a.bin").names, 1u);
}

TEST_F(ExtractWithReuse, AnOldFileChangedSincePlanningFailsTheInstallAndStaysAsItWas) {
  const struct {
    const char* how;
    ExtractionCalls calls;
    bool keep_time;  // the change puts the old last write time back: only the copy's CRC-32 sees it
  } ways[] = {
      {"hard link", ExtractionCalls{}, false},
      {"copy", ExtractionCalls{.hard_link = &refused_link}, false},
      {"copy, time kept", ExtractionCalls{.hard_link = &refused_link}, true},
  };
  const std::wstring changed = game + L"\\data\\a.bin";
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    // Planned over the file as the package has it, then changed in one byte.
    ASSERT_TRUE(write_file(changed, big('a')));
    planned = plan(*archive);
    ASSERT_TRUE(planned.find(2));
    FILETIME written{};
    {
      UniqueHandle h(CreateFileW(test::lp(changed).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(GetFileTime(h.get(), nullptr, nullptr, &written));
    }
    std::string other = big('a');
    other[other.size() / 2] ^= 1;
    ASSERT_TRUE(write_file(changed, other));
    // The time put back, or a later one whatever the clock's step.
    FILETIME time = written;
    if (!way.keep_time) {
      time.dwLowDateTime += 10'000'000;
      if (time.dwLowDateTime < written.dwLowDateTime) ++time.dwHighDateTime;
    }
    {
      UniqueHandle h(CreateFileW(test::lp(changed).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(SetFileTime(h.get(), nullptr, nullptr, &time));
    }
    auto staged = extract(&planned, way.calls);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), "旧游戏文件在安装期间被改动：" + to_utf8_lossy(from_wide(changed)));
    EXPECT_TRUE(test::list(work).empty());
    EXPECT_EQ(read_file(changed), other);
  }
}

TEST_F(Reuse, ReusedEntriesAreNeverReadFromTheArchiveNorWrittenThrough) {
  // A reused entry's data is damaged in the archive: a full extraction fails its CRC-32, the
  // extraction with reuse never reads it. A later entry for the same file is written in its own
  // file, not through the earlier one's link into the old game.
  FixtureEntry damaged = file("data/a.bin", big('a'), 0);
  damaged.raw_data = big('z');
  ASSERT_TRUE(write_file(game + L"\\data\\a.bin", big('a')));
  ASSERT_TRUE(write_file(game + L"\\twice.txt", "first"));
  const ZipArchive archive =
      package({file("bin/game.exe", x86_pe()), damaged, file("twice.txt", "first"), file("twice.txt", "second")});
  EXPECT_FALSE(extract(nullptr));
  const ReusePlan planned = plan(archive);
  ASSERT_EQ(reused_names(archive, planned), (std::vector<std::string>{"data/a.bin", "twice.txt"}));
  auto staged = extract(&planned);
  ASSERT_TRUE(staged) << staged.error().text();
  const std::wstring root = to_wide(staged->path()) + L"\\Game";
  EXPECT_EQ(read_file(root + L"\\data\\a.bin"), big('a'));
  EXPECT_EQ(read_file(root + L"\\twice.txt"), "second");
  EXPECT_EQ(read_file(game + L"\\twice.txt"), "first");
}

TEST_F(Reuse, ReusedFilesGoThroughTheLiftOfGameSetupAsExtractedOnesDo) {
  ASSERT_TRUE(write_file(game + L"\\bin\\game.exe", x86_pe()));
  ASSERT_TRUE(write_file(game + L"\\data\\x.dat", big('x')));
  const std::vector<FixtureEntry> packages[] = {
      // Written in place at once, and extracted then merged up beside a top-level file.
      {dir("GameSetup/"), file("GameSetup/bin/game.exe", x86_pe()), file("GameSetup/data/x.dat", big('x'))},
      {file("GameSetup/bin/game.exe", x86_pe()), file("GameSetup/data/x.dat", big('x')), file("top.txt", "top")},
  };
  for (const auto& entries : packages) {
    SCOPED_TRACE(entries.back().name);
    const ZipArchive archive = package(entries);
    auto full_staged = extract(nullptr);
    ASSERT_TRUE(full_staged) << full_staged.error().text();
    const ReusePlan planned = plan(archive);
    EXPECT_EQ(planned.reused.size(), 2u);
    auto staged = extract(&planned);
    ASSERT_TRUE(staged) << staged.error().text();
    const std::wstring root = to_wide(staged->path()) + L"\\Game";
    EXPECT_EQ(tree_of(root), tree_of(to_wide(full_staged->path()) + L"\\Game"));
    EXPECT_TRUE(id_of(root + L"\\data\\x.dat").same_file(id_of(game + L"\\data\\x.dat")));
  }
}

// The extraction beside the download meets the download's offer: it asks for the records no old file
// stands for, or, where a repair cannot serve, for the whole package, and the tree is a full
// extraction's either way.
TEST_F(ExtractWithReuse, TheExtractionAnswersTheOfferWithTheRecordsNoOldFileStandsFor) {
  const std::uint64_t size = built.bytes.size();
  const ByteRange tail{built.layout.central_directory, size};
  const std::wstring empty_game = scratch.file(L"EmptyGame");
  test::make_dirs(empty_game);
  const struct {
    const char* what;
    bool offered;
    std::wstring old_game;
    std::optional<std::string> line;  // the answer's diagnostic line starts so; nothing: no answer
  } cases[] = {
      {"offered", true, game, "repair=entries reused=3 fetched=2 "},
      {"declined", false, game, std::nullopt},
      {"no installed game", true, scratch.file(L"NoGame"), "repair=none reason=no_game"},
      {"nothing to reuse", true, empty_game, "repair=none reason=nothing_to_reuse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FetchPlan plan;
    if (c.offered) {
      plan.offer({size, tail, 0});
    } else {
      plan.decline("no_ranges");
    }
    auto file = open_archive_file(from_wide(zip));
    ASSERT_TRUE(file) << file.error().text();
    auto staged = extract_repairing(*file, {}, from_wide(work), "bin/game.exe",
                                    RepairSource{plan, from_wide(c.old_game), cancel});
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(tree_of(to_wide(staged->path()) + L"\\Game"), full);
    staged = Error("released");

    if (!c.line) {
      EXPECT_EQ(plan.declined(), "no_ranges");
      continue;
    }
    const std::optional<FetchPlan::Choice> choice = plan.wait_for_choice(cancel);
    ASSERT_TRUE(choice);
    EXPECT_TRUE(choice->diagnostic.starts_with(*c.line)) << choice->diagnostic;
    if (!c.line->starts_with("repair=entries")) {
      EXPECT_FALSE(choice->ranges);
      continue;
    }
    ASSERT_TRUE(choice->ranges);
    const std::vector<ByteRange>& ranges = *choice->ranges;
    for (std::size_t i = 0; i < archive->size(); ++i) {
      const ByteRange record = archive->record(i);
      std::uint64_t held = 0;  // of the record's bytes, in the ranges (which do not overlap)
      for (const ByteRange& r : ranges) {
        const std::uint64_t from = std::max(r.start, record.start), to = std::min(r.end, record.end);
        if (from < to) held += to - from;
      }
      SCOPED_TRACE(std::string(archive->entry(i).name));
      if (planned.find(i)) {
        // A reused record is never asked for, but for a join over a small gap.
        EXPECT_LT(held, record.size() / 2);
      } else if (!archive->entry(i).is_directory()) {  // a folder needs only its name
        EXPECT_EQ(held, record.size());
      }
    }
    for (const ByteRange& r : ranges) EXPECT_LE(r.end, tail.start) << "what the download has is asked for again";
  }
}

}  // namespace
}  // namespace kavrel
