// Reads and writes on an open file handle, with system errors as values.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/error.h"

namespace kavrel {

// One positioned read of at most `want` bytes at `offset` on a synchronous handle, which neither
// moves nor uses the handle's file pointer: false with the system's error code, `got` 0 at the end
// of the file.
bool read_file_once(HANDLE file, std::uint64_t offset, void* out, DWORD want, DWORD& got, DWORD& code);

// Up to `buffer.size()` bytes at `offset`, fewer only at the end of the file (read_file_once).
Result<std::size_t> read_file_at(HANDLE file, std::uint64_t offset, std::span<std::byte> buffer);

// All of `bytes` at the handle's file pointer.
Status write_file_all(HANDLE file, std::span<const std::byte> bytes);

}  // namespace kavrel
