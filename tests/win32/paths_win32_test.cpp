/*
 * Checks that the launcher's paths follow from two places the system reports: the directory of the
 * running executable and the temporary directory. The test asks Windows for both itself, resolves
 * the paths once and compares each field with a value put together by hand. It notes which
 * directories exist before the call, so it can tell afterwards whether resolving created one.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "app/paths.h"
#include "platform/wide.h"
#include "support/windows_path.h"

namespace kavrel {
namespace {

// The buffer has room for the longest path Windows handles, so a deeply nested build directory is
// not cut short.
std::u16string module_path() {
  wchar_t buffer[32768];
  const DWORD len = GetModuleFileNameW(nullptr, buffer, 32768);
  EXPECT_GT(len, 0u);
  return from_wide(std::wstring_view(buffer, len));
}

// GetTempPathW ends its result with a backslash, which is why the test joins onto it with
// path_join.
std::u16string temp_path() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD len = GetTempPathW(MAX_PATH + 1, buffer);
  EXPECT_GT(len, 0u);
  return from_wide(std::wstring_view(buffer, len));
}

bool is_directory(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

TEST(ResolveLauncherPathsTest, UsesTheRunningExecutableAndTheUsersTemporaryDirectory) {
  const std::u16string exe = module_path();
  const std::u16string temp = temp_path();
  const std::u16string exe_dir = exe.substr(0, exe.find_last_of(u"\\/"));
  const std::u16string cache_parent = path_join(temp, u"kavrelgame");
  // An earlier launcher run may have left either directory behind, so the last checks compare with
  // these values and not with false.
  const bool work_dir_existed = is_directory(exe_dir + u"\\.kavrelgame-work");
  const bool cache_parent_existed = is_directory(cache_parent);

  Result<LauncherPaths> p = resolve_launcher_paths();
  ASSERT_TRUE(p) << p.error().text();

  // launcher_dir is the directory this test program really lies in.
  ASSERT_GT(p->launcher_dir.size(), 0u);
  EXPECT_TRUE(is_directory(p->launcher_dir)) << wide_to_utf8(to_wide(p->launcher_dir));
  EXPECT_EQ(p->launcher_dir, exe_dir);

  EXPECT_EQ(p->game_dir, p->launcher_dir + u"\\Game");
  EXPECT_EQ(p->work_dir, p->launcher_dir + u"\\.kavrelgame-work");
  EXPECT_EQ(p->lock_file, p->work_dir + u"\\.instance.lock");
  // The fields are compared as text, so the forward slash before config.json has to match too.
  EXPECT_EQ(p->config_file, p->launcher_dir + u"\\config/config.json");
  EXPECT_EQ(p->instance_marker, instance_marker_name(p->work_dir));

  // cache_dir lies under the directory GetTempPathW reports (GetTempPath2W gives the same one to a
  // process that is not SYSTEM), which exists.
  ASSERT_TRUE(is_directory(temp)) << wide_to_utf8(to_wide(temp));
  EXPECT_EQ(p->cache_dir, path_join(path_join(temp, u"kavrelgame"), u"downloader"));
  EXPECT_EQ(p->cache_dir.substr(0, temp.size()), temp);

  // Resolving only computes: it creates neither directory.
  EXPECT_EQ(is_directory(p->work_dir), work_dir_existed);
  EXPECT_EQ(is_directory(cache_parent), cache_parent_existed);
}

}  // namespace
}  // namespace kavrel
