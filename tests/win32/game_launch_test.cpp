// The start file check and the launch against real files, and the real shell starting a real
// program (the test game helper, built beside this test program).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launch/launch_game.h"
#include "platform/wide.h"
#include "launch/start_file_check.h"
#include "scratch_dir.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

std::wstring module_dir() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

// A fresh directory with a space and non-ASCII letters in its name, removed with its files.
class ScratchDir : public test::ScratchDir {
 public:
  ScratchDir() : test::ScratchDir(L"kavrel game " + utf8_to_wide("测试 ")) {}
};

std::string read_bytes(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::wstring& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const std::wstring kTestGame = module_dir() + L"\\helpers\\test_game.exe";

// The test game's image with its COFF Machine field replaced.
std::string with_machine(std::string image, std::uint16_t machine) {
  const std::uint32_t pe = static_cast<std::uint8_t>(image[0x3C]) | static_cast<std::uint8_t>(image[0x3D]) << 8 |
                           static_cast<std::uint8_t>(image[0x3E]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(image[0x3F])) << 24;
  image[pe + 4] = static_cast<char>(machine & 0xFF);
  image[pe + 5] = static_cast<char>(machine >> 8);
  return image;
}

TEST(StartFileCheckFiles, ReadsTheRealFile) {
  ScratchDir dir;
  const std::string game = read_bytes(kTestGame);
  ASSERT_GT(game.size(), 1024u) << "test game missing at " << wide_to_utf8(kTestGame);

  write_bytes(dir.file(L"game.exe"), game);
  EXPECT_TRUE(check_start_file(from_wide(dir.file(L"game.exe")), "game.exe"));

  write_bytes(dir.file(L"x64.exe"), with_machine(game, 0x8664));
  Status x64 = check_start_file(from_wide(dir.file(L"x64.exe")), "bin/x64.exe");
  ASSERT_FALSE(x64);
  EXPECT_EQ(x64.error().text(), "游戏启动文件位数不匹配：bin/x64.exe 为 x64，下载器为 x86");

  // A short file: the system's end-of-file error is the cause.
  write_bytes(dir.file(L"short.exe"), "MZ");
  Status shorter = check_start_file(from_wide(dir.file(L"short.exe")), "short.exe");
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), "游戏启动文件不是有效的 PE 程序：short.exe");
  EXPECT_EQ(shorter.error().find_os_code(), std::optional<std::uint32_t>(ERROR_HANDLE_EOF));

  // Past the end of the file the PE header is incomplete, not unreadable.
  std::string past_end = game.substr(0, 64);
  past_end[0x3C] = past_end[0x3D] = past_end[0x3E] = '\x7F';
  write_bytes(dir.file(L"far.exe"), past_end);
  Status incomplete = check_start_file(from_wide(dir.file(L"far.exe")), "past_end.exe");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "游戏启动文件 PE 头不完整：past_end.exe");
  EXPECT_EQ(incomplete.error().find_os_code(), std::optional<std::uint32_t>(ERROR_HANDLE_EOF));

  // Only the failure to open names the full path.
  const std::u16string missing = from_wide(dir.file(L"missing.exe"));
  Status absent = check_start_file(missing, "missing.exe");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "读取游戏启动文件失败：" + to_utf8_lossy(missing));
  EXPECT_EQ(absent.error().find_os_code(), std::optional<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST(LaunchGame, RefusesWhatIsNotAFile) {
  ScratchDir dir;
  CreateDirectoryW(dir.file(L"game.exe").c_str(), nullptr);
  for (const std::wstring& name : {std::wstring(L"game.exe"), std::wstring(L"gone.exe")}) {
    const std::u16string path = from_wide(dir.file(name));
    Status launched = launch_game(path, {});
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text(), "游戏启动文件不存在：" + to_utf8_lossy(path));
  }
}

TEST(LaunchGame, TheGameReceivesTheSameArguments) {
  ScratchDir dir;
  ASSERT_TRUE(CopyFileW(kTestGame.c_str(), dir.file(L"game.exe").c_str(), FALSE));
  const std::vector<std::u16string> args = {
      u"plain", u"C:\\My Games\\", u"a\"b", u"", u"dlldir=C:\\Game Data\\bin", u"dlldir=", u16("存档 目录")};
  ASSERT_TRUE(launch_game(from_wide(dir.file(L"game.exe")), args));

  // The shell does not wait for the game: wait for its list, checking every 100 ms.
  const std::wstring listing = dir.file(L"args.txt");
  for (int i = 0; i < 300 && GetFileAttributesW(listing.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
  std::string expected;
  for (const auto& a : args) expected += to_utf8_lossy(a) + "\n";
  EXPECT_EQ(read_bytes(listing), expected);
}

}  // namespace
}  // namespace kavrel
