#include <windows.h>
#include <winternl.h>

#include <algorithm>

#include "installer/archive_file.h"
#include "platform/handle.h"
#include "platform/long_path.h"
#include "platform/system_error.h"

namespace kavrel {
namespace {

Error read_error(DWORD code) { return Error::io(io_error_kind_of(code), system_message(code), code); }

// ReadFile with an OVERLAPPED hands the OVERLAPPED on as a completion value, and Wine then asks its
// server to post a completion for every read: a round trip per read, on the one server thread that
// every file creation of the extraction also waits for. NtReadFile with the offset and no
// completion value is a plain positioned read there; on Windows it is what ReadFile does. The handle
// is synchronous: the call returns once the read is done, never with STATUS_PENDING.
using NtReadFileFn = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PIO_APC_ROUTINE, void*, PIO_STATUS_BLOCK, void*, ULONG,
                                      PLARGE_INTEGER, PULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);

struct NativeRead {
  NtReadFileFn read = find_export<NtReadFileFn>(L"ntdll.dll", "NtReadFile");
  RtlNtStatusToDosErrorFn to_dos_error = find_export<RtlNtStatusToDosErrorFn>(L"ntdll.dll", "RtlNtStatusToDosError");
  bool usable() const { return read && to_dos_error; }
};

const NativeRead& native_read() {
  static const NativeRead functions;
  return functions;
}

constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011L);

// One positioned read of at most `want` bytes: false with the code on failure, 0 bytes at the end.
bool read_once(HANDLE handle, std::uint64_t position, void* out, DWORD want, DWORD& got, DWORD& code) {
  const NativeRead& native = native_read();
  if (native.usable()) {
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(position);
    const NTSTATUS status = native.read(handle, nullptr, nullptr, nullptr, &io, out, want, &at, nullptr);
    got = status == kStatusEndOfFile ? 0 : static_cast<DWORD>(io.Information);
    if (status >= 0 || status == kStatusEndOfFile) return true;
    code = native.to_dos_error(status);
    return false;
  }
  // An OVERLAPPED with the offset on a synchronous handle: a positioned read that does not depend
  // on the shared file pointer.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(position);
  at.OffsetHigh = static_cast<DWORD>(position >> 32);
  got = 0;
  if (ReadFile(handle, out, want, &got, &at)) return true;
  code = GetLastError();
  if (code != ERROR_HANDLE_EOF) return false;
  got = 0;
  return true;
}

class Win32ArchiveFile final : public RandomAccessFile {
 public:
  Win32ArchiveFile(UniqueHandle handle, std::uint64_t size) : handle_(std::move(handle)), size_(size) {}

  std::uint64_t size() const override { return size_; }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const override {
    std::size_t done = 0;
    while (done < buffer.size() && offset + done < size_) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
      DWORD got = 0, code = 0;
      if (!read_once(handle_.get(), offset + done, buffer.data() + done, want, got, code)) return read_error(code);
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
  if (!GetFileSizeEx(handle.get(), &size)) return last_os_error();
  return std::shared_ptr<const RandomAccessFile>(
      std::make_shared<Win32ArchiveFile>(std::move(handle), static_cast<std::uint64_t>(size.QuadPart)));
}

}  // namespace kavrel
