#include "platform/delete_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "installer_fs.h"
#include "platform/long_path.h"
#include "scratch_dir.h"

namespace kavrel {
namespace {

using test::exists;
using test::write_file;

TEST(DeleteTree, RemovesReadOnlyFilesAndDirectories) {
  test::ScratchDir scratch(L"kv-deltree-");
  const std::wstring tree = scratch.file(L"tree");
  ASSERT_TRUE(write_file(tree + L"\\sub\\ro.txt", "x"));
  // Windows refuses to delete a read-only file or directory, so the attribute has to be cleared on
  // both before they can go.
  ASSERT_TRUE(SetFileAttributesW((tree + L"\\sub\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW((tree + L"\\sub").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
  Status done = delete_tree(from_wide(tree));
  EXPECT_TRUE(done) << done.error().text();
  EXPECT_FALSE(exists(tree));
  EXPECT_TRUE(delete_tree(from_wide(tree)));  // gone already: nothing to do
}

TEST(DeleteTree, TreeDeeperThanMaxPath) {
  test::ScratchDir scratch(L"kv-deltree-");
  // Each round adds 41 characters until the path has at least 400, well past MAX_PATH (260), while
  // each single name stays within the file system's limit.
  std::wstring deep = scratch.file(L"tree");
  while (deep.size() < 400) deep += L"\\" + std::wstring(40, L'd');
  ASSERT_TRUE(write_file(deep + L"\\file.bin", "deep"));
  ASSERT_TRUE(exists(deep + L"\\file.bin"));
  Status done = delete_tree(from_wide(scratch.file(L"tree")));
  EXPECT_TRUE(done) << done.error().text();
  EXPECT_FALSE(exists(scratch.file(L"tree")));
}

// A junction made by hand: FSCTL_SET_REPARSE_POINT with a mount-point buffer.
bool make_junction(const std::wstring& link, const std::wstring& target, DWORD& error) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return error = GetLastError(), false;
  // Backup semantics are required to open a directory at all; the other flag opens the directory
  // itself instead of following a reparse point.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return error = GetLastError(), false;
  const std::wstring substitute = L"\\??\\" + target;
  const USHORT sub_bytes = static_cast<USHORT>(substitute.size() * 2);
  const USHORT print_bytes = static_cast<USHORT>(target.size() * 2);
  // An 8-byte header, four 16-bit offsets and lengths, then both names, each with a 2-byte
  // terminator that the zeroed vector supplies. For the target C:\t the names take 16 and 8 bytes,
  // so the buffer has 44.
  std::vector<BYTE> buffer(8 + 8 + sub_bytes + 2 + print_bytes + 2);
  auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(buffer.data() + at, &v, 2); };
  const DWORD tag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
  std::memcpy(buffer.data(), &tag, 4);
  // The data length leaves out the 8-byte header: 36 of the 44 bytes.
  put16(4, static_cast<USHORT>(buffer.size() - 8));
  put16(8, 0);
  put16(10, sub_bytes);
  // Offsets count from the start of the names at byte 16, so the second name begins after the
  // first and its terminator: 18 in the example.
  put16(12, static_cast<USHORT>(sub_bytes + 2));
  put16(14, print_bytes);
  std::memcpy(buffer.data() + 16, substitute.data(), sub_bytes);
  std::memcpy(buffer.data() + 16 + sub_bytes + 2, target.data(), print_bytes);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, 0x000900A4 /* FSCTL_SET_REPARSE_POINT */, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  // Read before CloseHandle, which could overwrite the last error.
  if (!ok) error = GetLastError();
  CloseHandle(h);
  return ok;
}

// Looks at the link's own attributes, so a call that reported success but left a plain directory
// does not count as a link.
bool is_reparse_directory(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(DeleteTree, DirectoryLinksInsideAreRemovedNotFollowed) {
  test::ScratchDir scratch(L"kv-deltree-");
  const std::wstring outside = scratch.file(L"outside");
  ASSERT_TRUE(write_file(outside + L"\\precious.txt", "keep me"));
  const std::wstring tree = scratch.file(L"tree");
  test::make_dirs(tree);
  std::string made;
  // SYMBOLIC_LINK_FLAG_DIRECTORY, with the unprivileged flag that Windows 10 developer mode wants.
  const std::wstring symlink = tree + L"\\symlink";
  // Systems that don't know the unprivileged flag reject it, hence the second try without it.
  if ((CreateSymbolicLinkW(symlink.c_str(), outside.c_str(), 0x1 | 0x2) ||
       CreateSymbolicLinkW(symlink.c_str(), outside.c_str(), 0x1)) && is_reparse_directory(symlink))
    made += "symlink ";
  DWORD junction_error = 0;
  const std::wstring junction = tree + L"\\junction";
  if (make_junction(junction, outside, junction_error) && is_reparse_directory(junction)) made += "junction";
  if (made.empty())
    GTEST_SKIP() << "neither a directory symbolic link nor a junction can be made here (junction error "
                 << junction_error << ")";
  std::printf("links made: %s\n", made.c_str());
  Status done = delete_tree(from_wide(tree));
  EXPECT_TRUE(done) << done.error().text();
  EXPECT_FALSE(exists(tree));
  // Had the deletion gone through a link, this file would be gone.
  EXPECT_EQ(test::read_file(outside + L"\\precious.txt"), "keep me");
}

// The patience's waits, counted and not waited: the deletion's threads may wait at once.
class CountingSleeper final : public PatienceSleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override { slept_ += duration.count(); }
  long long slept() const { return slept_; }

 private:
  std::atomic<long long> slept_{0};
};

// As Windows lists a junction or a directory link: a folder with the reparse-point attribute
// whose handle stays on the link. Removing it removes the link alone; entering it would reach
// the target's files. A real folder stands in for it here, so its removal fails instead.
TEST(DeleteTree, AFolderListedAsAReparsePointIsRemovedNotEntered) {
  test::ScratchDir scratch(L"kv-deltree-");
  const std::wstring link = scratch.file(L"tree");
  ASSERT_TRUE(write_file(link + L"\\precious.txt", "keep me"));
  CountingSleeper sleeper;
  Status done = delete_listed_tree(from_wide(link), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, sleeper);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().os_code(), std::optional<std::uint32_t>(ERROR_DIR_NOT_EMPTY)) << done.error().text();
  EXPECT_EQ(test::read_file(link + L"\\precious.txt"), "keep me");
}

// A file another program holds without sharing its deletion is waited for; the folders holding
// it are then known not to empty, and their removal waits no more.
TEST(DeleteTree, AFileLeftOnAnyThreadKeepsItsFoldersWithoutMoreWaiting) {
  test::ScratchDir scratch(L"kv-deltree-");
  const std::wstring tree = scratch.file(L"tree");
  for (int i = 0; i < 200; ++i)  // enough files for several threads
    ASSERT_TRUE(write_file(tree + L"\\d" + std::to_wstring(i % 4) + L"\\f" + std::to_wstring(i) + L".dat", "x"));
  const std::wstring held = tree + L"\\d2\\deep\\held.dat";
  ASSERT_TRUE(write_file(held, "held"));
  UniqueHandle holder(test::hold_without_delete_share(held));
  ASSERT_TRUE(holder);
  CountingSleeper sleeper;
  Status done = delete_listed_tree(from_wide(tree), GetFileAttributesW(tree.c_str()), sleeper);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().os_code(), std::optional<std::uint32_t>(ERROR_SHARING_VIOLATION)) << done.error().text();
  EXPECT_EQ(sleeper.slept(), HeldFilePatience::budget.count());
  EXPECT_EQ(test::list(tree), std::vector<std::wstring>{L"d2"});
  EXPECT_EQ(test::list(tree + L"\\d2"), std::vector<std::wstring>{L"deep"});
  EXPECT_EQ(test::list(tree + L"\\d2\\deep"), std::vector<std::wstring>{L"held.dat"});
}

TEST(LongPath, ExtendedLengthForms) {
  EXPECT_EQ(to_extended_length(u"C:\\a\\b"), u"\\\\?\\C:\\a\\b");
  // The prefix turns off Windows' own path parsing, so slashes and dot segments must be resolved
  // before it is added.
  EXPECT_EQ(to_extended_length(u"C:/a/./b/../c"), u"\\\\?\\C:\\a\\c");
  EXPECT_EQ(to_extended_length(u"\\\\server\\share\\x"), u"\\\\?\\UNC\\server\\share\\x");
  EXPECT_EQ(to_extended_length(u"\\\\?\\C:\\x"), u"\\\\?\\C:\\x");
  EXPECT_EQ(to_extended_length(u"\\\\.\\pipe\\x"), u"\\\\.\\pipe\\x");
  EXPECT_EQ(win32_path(u"C:\\short"), L"C:\\short");
}

}  // namespace
}  // namespace kavrel
