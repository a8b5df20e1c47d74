// A file read at any offset: the archive the installer extracts, whether a whole file on disk, a
// package still arriving or bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "support/error.h"

namespace kavrel {

// Random-access reads of the archive file; thread-safe (read_at has no shared position), so
// several entries may be inflated on several threads at once.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to buffer.size() bytes at `offset`; fewer only at the end of the file.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const = 0;
};

// An archive held in memory (tests, fuzzing).
std::unique_ptr<RandomAccessFile> memory_file(std::vector<std::byte> bytes);

}  // namespace kavrel
