/*
 * Packs a folder into a zip under a temporary name beside the output, signs it there when a key is
 * given, and renames it over the output as the last step. Until that rename an existing output
 * stays untouched, and a failure at any stage of writing deletes the temporary file. The zip
 * writer gets its input through open_item and sends its output to FileSink, which also lets it
 * patch or cut what is already written.
 */
#include "check/pack_package_win32.h"

#include <windows.h>

#include "check/pack_walk_win32.h"
#include "check/package_file_win32.h"
#include "check/zip_writer.h"
#include "platform/file_io.h"
#include "platform/handle.h"
#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

// Borrows the handle, which must outlive it. Between successful calls the file pointer stands at
// end_, because write appends wherever the pointer is.
class FileSink final : public PackageSink {
 public:
  explicit FileSink(HANDLE file) : file_(file) {}
  Status write(std::span<const std::byte> bytes) override {
    KAVREL_TRY(write_file_all(file_, bytes));
    end_ += bytes.size();
    return success();
  }
  // Leaves end_ alone, so the patched range must lie within what is already written. With end_ at
  // 1000, patching 4 bytes at 100 still makes the next write land at 1000.
  Status write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    KAVREL_TRY(seek(offset));
    KAVREL_TRY(write_file_all(file_, bytes));
    return seek(end_);
  }
  Status cut_at(std::uint64_t offset) override {
    // SetEndOfFile cuts at the file pointer, so the seek has to come first.
    KAVREL_TRY(seek(offset));
    if (!SetEndOfFile(file_)) return last_os_error();
    end_ = offset;
    return success();
  }
  std::uint64_t position() const override { return end_; }

 private:
  Status seek(std::uint64_t offset) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) return last_os_error();
    return success();
  }
  HANDLE file_;
  std::uint64_t end_ = 0;
};

class FileItemReader final : public ItemReader {
 public:
  explicit FileItemReader(UniqueHandle file) : file_(std::move(file)) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    KAVREL_TRY_ASSIGN(const std::size_t got, read_file_at(file_.get(), offset_, buffer));
    offset_ += got;
    return got;
  }

 private:
  UniqueHandle file_;
  std::uint64_t offset_ = 0;
};

Result<std::unique_ptr<ItemReader>> open_item(const PackItem& item) {
  UniqueHandle file(CreateFileW(win32_path(item.path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  // The message drops the name's first component: "Game/data/a.bin" gives "data/a.bin". Without a
  // slash, npos + 1 wraps to 0 and the whole name stays.
  if (!file) return Error(pack_refusal(format("无法读取 {}", item.name.substr(item.name.find('/') + 1))), last_os_error());
  return std::unique_ptr<ItemReader>(std::make_unique<FileItemReader>(std::move(file)));
}

// The full path of `path` with a final backslash, compared without case.
std::wstring folder_key(std::u16string_view path) {
  std::wstring full = win32_path(path);
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(full.c_str(), static_cast<DWORD>(std::size(buffer)), buffer, nullptr);
  if (n > 0 && n < std::size(buffer)) full.assign(buffer, n);
  // The final backslash keeps "C:\GAME2\" from matching the prefix "C:\GAME\".
  if (full.empty() || full.back() != L'\\') full += L'\\';
  CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
  return full;
}

// The handle shares nothing, so it must be closed, by returning, before the file is signed or
// renamed.
Status write_unsigned(const std::vector<PackItem>& items, const std::wstring& temp) {
  UniqueHandle file(CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file) return last_os_error();
  FileSink sink(file.get());
  ZipWriter writer(sink);
  for (const PackItem& item : items) KAVREL_TRY(writer.add(item, open_item));
  KAVREL_TRY(writer.finish());
  if (!FlushFileBuffers(file.get())) return last_os_error();
  return success();
}

}  // namespace

Result<std::size_t> pack_package(std::u16string_view folder, std::u16string_view out, const EcKeyPair* key) {
  const DWORD attributes = GetFileAttributesW(win32_path(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return Error(pack_refusal(format("{} 不是文件夹", to_utf8_lossy(folder))));
  const std::wstring inside = folder_key(folder);
  // A prefix test; an output equal to the folder itself is refused too.
  if (folder_key(out).rfind(inside, 0) == 0) return Error(pack_refusal("输出的包不能放在游戏文件夹之内"));
  KAVREL_TRY_ASSIGN(const std::vector<PackItem> items, list_pack_items(folder));

  const std::u16string temp = std::u16string(out) + u".kavrel-packing";
  const std::wstring temp_path = win32_path(temp);
  Status written = write_unsigned(items, temp_path);
  if (written && key) written = sign_package_file(temp, *key, SignatureForm::Pieces);
  if (written && !MoveFileExW(temp_path.c_str(), win32_path(out).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    written = last_os_error();
  if (!written) {
    DeleteFileW(temp_path.c_str());
    Error error = written.take_error();
    // Refusals already carry their own wording and pass unchanged; other errors become the cause
    // of a general write failure.
    if (error.message().rfind(pack_refusal(""), 0) == 0) return error;
    return Error(format("写入游戏包失败：{}", to_utf8_lossy(out)), std::move(error));
  }
  return items.size();
}

}  // namespace kavrel
