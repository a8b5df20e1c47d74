#include "platform/file_io.h"

#include <algorithm>

#include "platform/system_error.h"

namespace kavrel {

Result<std::size_t> read_file_at(HANDLE file, std::uint64_t offset, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(file, buffer.data() + done, want, &got, &at)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return os_error(code);
    }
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
