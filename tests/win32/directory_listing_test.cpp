#include "platform/directory_listing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "installer/merge_directory.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "scratch_dir.h"
#include "support/utf16.h"
#include "test_files.h"

namespace kavrel {
namespace {

// Every entry of `dir`, whether it is a folder beside its name; the listing's error fails the test.
std::map<std::wstring, bool> entries_of(const std::wstring& dir) {
  std::map<std::wstring, bool> seen;
  auto listing = list_directory(dir);
  EXPECT_TRUE(listing) << listing.error().text();
  if (!listing) return seen;
  for (;;) {
    auto entry = listing->next();
    EXPECT_TRUE(entry) << entry.error().text();
    if (!entry || !*entry) break;
    EXPECT_TRUE(seen.emplace((*entry)->name, (*entry)->directory()).second) << "listed twice";
  }
  auto after_end = listing->next();  // the end stays the end
  EXPECT_TRUE(after_end && !*after_end);
  return seen;
}

TEST(DirectoryListing, AnEmptyFolderHasNoEntries) {
  test::ScratchDir scratch(L"kv-listing-");
  EXPECT_TRUE(entries_of(scratch.path()).empty());
}

TEST(DirectoryListing, ListsFilesAndFoldersByTheirNames) {
  test::ScratchDir scratch(L"kv-listing-");
  ASSERT_TRUE(test::write_file(scratch.file(L"readme.txt"), "a"));
  ASSERT_TRUE(test::write_file(scratch.file(L"存档 ünï.dat"), "b"));
  ASSERT_TRUE(test::write_file(scratch.file(L"数据\\inner.bin"), "c"));  // not listed: one level only
  test::make_dirs(scratch.file(L"empty"));
  const std::map<std::wstring, bool> expected = {
      {L"readme.txt", false}, {L"存档 ünï.dat", false}, {L"数据", true}, {L"empty", true}};
  EXPECT_EQ(entries_of(scratch.path()), expected);
}

TEST(DirectoryListing, AFolderThatVanishedIsTheSystemError) {
  test::ScratchDir scratch(L"kv-listing-");
  const std::wstring gone = scratch.file(L"gone");
  test::make_dirs(gone);
  ASSERT_TRUE(RemoveDirectoryW(gone.c_str()));

  auto listing = list_directory(gone);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().os_code(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(listing.error().text(), os_error(ERROR_PATH_NOT_FOUND).text());

  // The merge names the folder it could not read.
  Status merged = merge_directory(from_wide(gone), from_wide(scratch.file(L"target")));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().text(),
            "读取目录失败：" + to_utf8_lossy(from_wide(gone)) + ": " + os_error(ERROR_PATH_NOT_FOUND).text());
}

TEST(KernelHandles, EitherFailureValueIsNone) {
  // CreateFileW fails with INVALID_HANDLE_VALUE, CreateMutexW with null: neither may be closed.
  EXPECT_FALSE(UniqueHandle(nullptr));
  EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(UniqueFindHandle(INVALID_HANDLE_VALUE));
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  const HANDLE raw = event.get();
  event.reset();
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(raw, &flags));  // closed for real
}

}  // namespace
}  // namespace kavrel
