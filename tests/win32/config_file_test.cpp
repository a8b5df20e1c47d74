/*
 * Runs load_config() against real files, to check what it reads and the exact error text for a
 * file it can't use. Each test gets its own directory from the fixture, writes config.json as raw
 * bytes, and passes the path on as UTF-8. The failures fall into two groups with different
 * messages: reading, which includes bytes that are not UTF-8, and parsing.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/handle.h"
#include "platform/system_error.h"
#include "platform/wide.h"

namespace kavrel {
namespace {

// A fresh directory under the user's temporary directory, with a non-ASCII name so that the path
// has to cross the Win32 boundary as UTF-16 intact; removed with its files at the end.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
    // GetTempPathW ends its result with a backslash, so none is added. Process id and tick count
    // keep runs side by side apart.
    dir_ = std::wstring(temp) + L"kavrel-config-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(GetTickCount()) + L"-\u914D\u7F6E";
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr)) << GetLastError();
  }

  void TearDown() override {
    // RemoveDirectoryW only removes an empty directory, so the files have to go first.
    for (const std::wstring& file : files_) DeleteFileW(file.c_str());
    RemoveDirectoryW(dir_.c_str());
  }

  std::wstring path_of(std::wstring_view name) const { return dir_ + L"\\" + std::wstring(name); }

  std::wstring write_file(std::wstring_view name, std::string_view bytes) {
    const std::wstring path = path_of(name);
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(file) << GetLastError();
    // Noted before writing, so that TearDown deletes the file even when the write fails. The
    // handle closes on return, before load_config() opens the path.
    files_.push_back(path);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    EXPECT_EQ(written, bytes.size());
    return path;
  }

  std::wstring dir_;
  std::vector<std::wstring> files_;
};

// The four backslashes become two in the file and one after JSON parsing. The closing line break
// must be accepted too.
constexpr std::string_view kValid =
    "{\"GameInfo\": {\"start_path\": \"Game\\\\\xE6\xB8\xB8\xE6\x88\x8F.exe\", \"background\": \"bg.png\", "
    "\"game_url\": \"http://127.0.0.1:8080/GameSetup.zip\", \"game_id\": \"demo\"}}\r\n";

TEST_F(ConfigFileTest, ReadsAValidFile) {
  const std::wstring path = write_file(L"config.json", kValid);
  auto info = load_config(from_wide(path));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->start_path, "Game\\\xE6\xB8\xB8\xE6\x88\x8F.exe");
  EXPECT_EQ(info->background, "bg.png");
  EXPECT_EQ(info->game_url, "http://127.0.0.1:8080/GameSetup.zip");
  EXPECT_EQ(info->game_id, "demo");
}

TEST_F(ConfigFileTest, MissingFileCarriesTheSystemError) {
  const std::wstring path = path_of(L"config.json");
  auto info = load_config(from_wide(path));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(),
            "读取下载器配置失败：" + wide_to_utf8(path) + ": " + system_message(2) + " (os error 2)");
  EXPECT_EQ(info.error().find_os_code(), 2u);
}

TEST_F(ConfigFileTest, Utf16FileIsAReadFailure) {
  // The length is given because the text holds NUL bytes, at which a plain C string would end: 2
  // bytes of mark and 8 characters of 2 bytes make 18.
  const std::string utf16_with_bom("\xFF\xFE{\0\"\0G\0\"\0:\0{\0}\0}\0", 18);
  const std::wstring path = write_file(L"config.json", utf16_with_bom);
  auto info = load_config(from_wide(path));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "读取下载器配置失败：" + wide_to_utf8(path) + ": stream did not contain valid UTF-8");
  EXPECT_EQ(info.error().chain().size(), 2u);
}

TEST_F(ConfigFileTest, Utf8ByteOrderMarkIsAParseFailure) {
  // The mark is itself valid UTF-8, so the file passes the read step and only fails in the parser,
  // at its first character.
  const std::wstring path = write_file(L"config.json", "\xEF\xBB\xBF" + std::string(kValid));
  auto info = load_config(from_wide(path));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(),
            "解析下载器配置失败：" + wide_to_utf8(path) + "，expected value at line 1 column 1");
}

TEST_F(ConfigFileTest, ReadsAFileAnotherHandleKeepsOpenForWriting) {
  const std::wstring path = write_file(L"config.json", kValid);
  // The holder has write access, so a loader that did not share writing would get a sharing
  // violation here.
  UniqueHandle holder(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder) << GetLastError();
  auto info = load_config(from_wide(path));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->game_id, "demo");
}

}  // namespace
}  // namespace kavrel
