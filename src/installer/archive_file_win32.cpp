/*
 * Opens the package with CreateFileW, takes its size once and serves reads at explicit offsets
 * through that one handle. The object changes nothing after construction, so reads share no
 * position of its own.
 */
#include <windows.h>

#include <algorithm>

#include "installer/archive_file.h"
#include "platform/file_io.h"
#include "platform/handle.h"
#include "platform/long_path.h"
#include "platform/system_error.h"

namespace kavrel {
namespace {

Error read_error(DWORD code) { return Error::io(io_error_kind_of(code), system_message(code), code); }

class Win32ArchiveFile final : public RandomAccessFile {
 public:
  Win32ArchiveFile(UniqueHandle handle, std::uint64_t size) : handle_(std::move(handle)), size_(size) {}

  std::uint64_t size() const override { return size_; }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const override {
    std::size_t done = 0;
    // An offset at or past size_ gives 0 bytes without a system call. A failure partway returns
    // the error alone, not the count already read.
    while (done < buffer.size() && offset + done < size_) {
      // The cap of 1 GiB keeps the cast to a 32-bit DWORD from truncating: a 3 GiB buffer takes at
      // least three calls.
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
      DWORD got = 0, code = 0;
      if (!read_file_once(handle_.get(), offset + done, buffer.data() + done, want, got, code)) return read_error(code);
      if (got == 0) break;
      done += got;
    }
    return done;
  }

 private:
  UniqueHandle handle_;
  std::uint64_t size_;
};

}  // namespace

Result<std::shared_ptr<const RandomAccessFile>> open_archive_file(std::u16string_view path) {
  // Each entry is read from its start to its end, several entries at once through this one handle:
  // the hint keeps the system's read-ahead on, which interleaved positions would otherwise defeat.
  UniqueHandle handle(CreateFileW(win32_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!handle) return last_os_error();
  LARGE_INTEGER size{};
  // Others may share the file only for reading, so the size taken here holds while the handle is
  // open.
  if (!GetFileSizeEx(handle.get(), &size)) return last_os_error();
  return std::shared_ptr<const RandomAccessFile>(
      std::make_shared<Win32ArchiveFile>(std::move(handle), static_cast<std::uint64_t>(size.QuadPart)));
}

}  // namespace kavrel
