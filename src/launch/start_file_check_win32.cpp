/*
 * Puts a Win32 file handle behind StartFileReader so that check_start_image can run on a real
 * file. The handle moves into the reader, and both the reads and the seek work on its one file
 * position.
 */
#include <windows.h>

#include "platform/handle.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "launch/start_file_check.h"
#include "support/format.h"

namespace kavrel {
namespace {

class OpenedStartFile final : public StartFileReader {
 public:
  explicit OpenedStartFile(UniqueHandle file) : file_(std::move(file)) {}

  Status read_exact(std::span<std::uint8_t> buffer) override {
    std::size_t done = 0;
    // ReadFile may deliver fewer bytes than asked, so the loop continues from done until the
    // buffer is full; an empty buffer succeeds without a read.
    while (done < buffer.size()) {
      DWORD got = 0;
      if (!ReadFile(file_.get(), buffer.data() + done, static_cast<DWORD>(buffer.size() - done), &got, nullptr))
        return last_os_error();
      // A short file is reported as the system's end-of-file error.
      if (got == 0) return os_error(ERROR_HANDLE_EOF);
      done += got;
    }
    return success();
  }

  Status seek(std::uint64_t offset) override {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file_.get(), position, nullptr, FILE_BEGIN)) return last_os_error();
    return success();
  }

 private:
  UniqueHandle file_;
};

}  // namespace

Status check_start_file(std::u16string_view path, std::string_view start_path) {
  // Sharing read, write and delete lets the open succeed beside a program that already has the
  // file open for writing, provided that program shares reading.
  UniqueHandle file(CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    // Taken before the message is built, since the conversion and formatting could overwrite the
    // thread's last error.
    Error cause = last_os_error();
    return Error(format("读取游戏启动文件失败：{}", to_utf8_lossy(path)), std::move(cause));
  }
  OpenedStartFile opened(std::move(file));
  return check_start_image(opened, start_path);  // the file is closed before the result returns
}

}  // namespace kavrel
