#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/wide.h"
#include "scratch_dir.h"

namespace kavrel {
namespace {

// A file of `size` bytes: `head` first, then a hole up to the size (sparse where the file system
// allows, so a file of gigabytes costs no disk).
void make_file(const std::wstring& path, const std::string& head, std::uint64_t size) {
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file) << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &written, nullptr));
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  ASSERT_TRUE(SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN)) << GetLastError();
  ASSERT_TRUE(SetEndOfFile(file.get())) << GetLastError();
}

TEST(ReadWholeFileTest, ReadsUpToTheCapAndRefusesAByteMore) {
  test::ScratchDir dir(L"kavrel-read-whole-file-");
  ASSERT_TRUE(dir.created());
  constexpr std::uint64_t kCap = 100000;  // more than one read of the reader's buffer
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* refusal;  // null: read whole
  } cases[] = {
      {"empty", 0, nullptr},
      {"at the cap", kCap, nullptr},
      {"one byte over", kCap + 1, "文件过大：100001 字节，上限 100000 字节"},
      {"beyond 4 GiB", (std::uint64_t{5} << 30) + 7, "文件过大：5368709127 字节，上限 100000 字节"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = dir.file(utf8_to_wide(c.name) + L".bin");
    make_file(path, "head", c.size);
    Result<std::string> bytes = read_whole_file(from_wide(path), kCap);
    if (c.refusal) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().text(), c.refusal);
    } else {
      ASSERT_TRUE(bytes) << bytes.error().text();
      ASSERT_EQ(bytes->size(), c.size);
      if (c.size) {
        EXPECT_EQ(bytes->substr(0, 4), "head");
      }
    }
  }
}

}  // namespace
}  // namespace kavrel
