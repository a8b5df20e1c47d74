#include "platform/file_io.h"

#include <winternl.h>

#include <algorithm>

#include "platform/handle.h"
#include "platform/system_error.h"

namespace kavrel {
namespace {

// ReadFile with an OVERLAPPED hands the OVERLAPPED on as a completion value, and Wine then asks its
// server to post a completion for every read: a round trip per read, on the one server thread that
// every file creation of the extraction and every socket read of the download also wait for.
// NtReadFile with the offset and no completion value is a plain positioned read there; on Windows
// it is what ReadFile does. The handle is synchronous: the call returns once the read is done,
// never with STATUS_PENDING.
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

}  // namespace

bool read_file_once(HANDLE handle, std::uint64_t position, void* out, DWORD want, DWORD& got, DWORD& code) {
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

Result<std::size_t> read_file_at(HANDLE file, std::uint64_t offset, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
    DWORD got = 0, code = 0;
    if (!read_file_once(file, offset + done, buffer.data() + done, want, got, code)) return os_error(code);
    if (got == 0) break;
    done += got;
  }
  return done;
}

Status write_file_all(HANDLE file, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(file, bytes.data(), want, &wrote, nullptr)) return last_os_error();
    if (wrote == 0) return os_error(ERROR_WRITE_FAULT);
    bytes = bytes.subspan(wrote);
  }
  return success();
}

}  // namespace kavrel
