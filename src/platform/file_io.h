// Reads and writes on an open file handle, with system errors as values.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/error.h"

namespace kavrel {

// Up to `buffer.size()` bytes at `offset`, fewer only at the end of the file. An OVERLAPPED with
// the offset on a synchronous handle: the read does not move or use the handle's file pointer.
Result<std::size_t> read_file_at(HANDLE file, std::uint64_t offset, std::span<std::byte> buffer);

// All of `bytes` at the handle's file pointer.
Status write_file_all(HANDLE file, std::span<const std::byte> bytes);

}  // namespace kavrel
