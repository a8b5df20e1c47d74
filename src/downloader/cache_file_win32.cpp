// The download cache on disk: a ".tmp" file beside its final name, created new with
// FILE_ATTRIBUTE_TEMPORARY, shared for reading, writing and deletion so that the segments can open
// it again, and renamed over "GameSetup.zip" when the download is complete.
#include "downloader/cache_file_win32.h"

#include <windows.h>
#include <winioctl.h>

#include <vector>

#include "platform/file_io.h"
#include "platform/handle.h"
#include "platform/long_path.h"
#include "platform/os_random.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/on_disk_names.h"
#include "support/temp_names.h"
#include "support/utf16.h"
#include "support/windows_path.h"

namespace kavrel {
namespace {

// Sharing has to match between all handles on the file: the segments' and readers' handles are
// opened while the first is still open, and delete sharing allows the rename in publish meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Makes a path absolute against the current directory.
Result<std::u16string> full_path(std::u16string_view path) {
  const std::wstring wide = to_wide(path);
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    // On success n is the length without the terminator, so it is below the buffer's size; when
    // the buffer is too small, n is the size needed with the terminator, and the loop tries again
    // with that.
    const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (n == 0) return last_os_error();
    if (n < buffer.size()) return from_wide(std::wstring_view(buffer.data(), n));
    buffer.resize(n);
  }
}

// The offset may lie past the end of the file; the file grows only when something is written
// there.
Status seek_to(HANDLE file, std::uint64_t offset) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, distance, nullptr, FILE_BEGIN)) return last_os_error();
  return success();
}

// A second handle on the cache file with a position of its own.
class SegmentWriter final : public CacheWriter {
 public:
  explicit SegmentWriter(UniqueHandle handle) : handle_(std::move(handle)) {}
  Status write(std::span<const std::byte> bytes) override { return write_file_all(handle_.get(), bytes); }

 private:
  UniqueHandle handle_;
};

// A read-only handle on the cache file; reads name their offset, so no position is shared.
class DiskCacheReader final : public CacheReader {
 public:
  explicit DiskCacheReader(UniqueHandle handle) : handle_(std::move(handle)) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    return read_file_at(handle_.get(), offset, buffer);
  }

 private:
  UniqueHandle handle_;
};

class DiskCacheFile final : public CacheFile {
 public:
  DiskCacheFile(UniqueHandle handle, std::u16string temp_path, std::u16string final_path, CacheFileCalls calls)
      : handle_(std::move(handle)),
        temp_path_(std::move(temp_path)),
        final_path_(std::move(final_path)),
        calls_(calls) {}
  DiskCacheFile(const DiskCacheFile&) = delete;
  DiskCacheFile& operator=(const DiskCacheFile&) = delete;

  ~DiskCacheFile() override {
    // Closed first, so that this object's own handle doesn't keep the deleted file's name in place
    // until the members are destroyed.
    handle_.reset();
    if (!published_) DeleteFileW(win32_path(temp_path_).c_str());
  }

  Status write(std::span<const std::byte> bytes) override { return write_file_all(handle_.get(), bytes); }

  Status reset() override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = 0;
    // Sets the length directly and leaves the file position where it was. Without the seek that
    // follows, the next write would land at the old offset and leave a gap before it.
    if (!SetFileInformationByHandle(handle_.get(), FileEndOfFileInfo, &end, sizeof end))
      return last_os_error().context("清空下载缓存失败");
    KAVREL_TRY_WRAP(seek_to(handle_.get(), 0), "定位下载缓存失败");
    return success();
  }

  Status flush() override {
    if (!FlushFileBuffers(handle_.get())) return last_os_error();
    return success();
  }

  // Flushed first: a package under its final name is whole, after a power cut too.
  Status publish() override {
    if (!calls_.flush(handle_.get())) return last_os_error().context("刷新下载缓存失败");
    const std::wstring from = win32_path(temp_path_);
    if (!SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL)) return last_os_error();
    if (!MoveFileExW(from.c_str(), win32_path(final_path_).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      const DWORD code = GetLastError();
      SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_TEMPORARY);
      return os_error(code);
    }
    published_ = true;
    return success();
  }

  void close() override { handle_.reset(); }

  // Sets the attribute only; the length stays, so nothing is allocated in advance.
  Status make_sparse() override {
    DWORD returned = 0;
    if (!calls_.device_control(handle_.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr)) return last_os_error();
    return success();
  }

  Result<std::unique_ptr<CacheWriter>> reopen(std::uint64_t start) override {
    UniqueHandle second(calls_.reopen(handle_.get(), FILE_GENERIC_READ | FILE_GENERIC_WRITE, kShareAll, 0));
    if (!second) return last_os_error().context("打开分段缓存失败");
    KAVREL_TRY_WRAP(seek_to(second.get(), start), "定位分段缓存失败");
    return std::unique_ptr<CacheWriter>(std::make_unique<SegmentWriter>(std::move(second)));
  }

  Result<std::unique_ptr<CacheReader>> open_reader() override {
    UniqueHandle reader(calls_.reopen(handle_.get(), FILE_GENERIC_READ, kShareAll, 0));
    if (!reader) return last_os_error().context("打开下载缓存读取失败");
    return std::unique_ptr<CacheReader>(std::make_unique<DiskCacheReader>(std::move(reader)));
  }

  const std::u16string& final_path() const override { return final_path_; }

 private:
  UniqueHandle handle_;
  std::u16string temp_path_;
  std::u16string final_path_;
  CacheFileCalls calls_;
  bool published_ = false;
};

Result<std::unique_ptr<CacheFile>> create_in(const std::u16string& parent, std::u16string final_path,
                                             const CacheFileCalls& calls) {
  std::optional<Result<std::unique_ptr<CacheFile>>> made;
  Status searched = search_temp_names(parent, cache_temp_prefix, os_random_u64, [&](std::u16string& candidate) {
    UniqueHandle file(CreateFileW(win32_path(candidate).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (file) {
      made = std::unique_ptr<CacheFile>(
          std::make_unique<DiskCacheFile>(std::move(file), std::move(candidate), std::move(final_path), calls));
      return false;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return true;
    made = Error(to_utf8_lossy(candidate), os_error(code));
    return false;
  });
  if (!searched) return searched.take_error();
  return std::move(*made);
}

}  // namespace

Result<std::unique_ptr<CacheFile>> create_cache_file(std::u16string_view final_path) {
  return create_cache_file(final_path, CacheFileCalls{});
}

Result<std::unique_ptr<CacheFile>> create_cache_file(std::u16string_view final_path, const CacheFileCalls& calls) {
  std::optional<std::u16string> parent = path_parent(final_path);
  if (!parent || parent->empty()) {
    // "name" alone has the current directory as its parent; only a root has none.
    if (!parent) return Error("缓存文件没有父目录");
    parent = u".";
  }
  if (!is_absolute_path(*parent)) {
    KAVREL_TRY_ASSIGN_WRAP(auto resolved, full_path(*parent), "创建下载缓存失败");
    parent = std::move(resolved);
  }
  KAVREL_TRY_ASSIGN_WRAP(auto created, create_in(*parent, std::u16string(final_path), calls),
                         "创建下载缓存失败");
  return created;
}

}  // namespace kavrel
