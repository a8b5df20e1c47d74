// The download cache file behind a small interface, so the engine's logic is portable: the
// Windows file (cache_file_win32) in the product, an in-memory file in the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kavrel {

// One writer of the cache file with a position of its own.
class CacheWriter {
 public:
  virtual ~CacheWriter() = default;
  // Writes all of `bytes` at the current position and moves past them; the error is the
  // system's, for the caller to put its own message in front.
  virtual Status write(std::span<const std::byte> bytes) = 0;
};

// A reader of the cache file, apart from every writer: what a package's signature is checked with.
class CacheReader {
 public:
  virtual ~CacheReader() = default;
  // Reads up to `buffer.size()` bytes at `offset`; fewer only at the end of the file. The error is
  // the system's.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) = 0;
};

class CacheFile : public CacheWriter {
 public:
  // Truncates to zero bytes and moves the position to the start ("清空下载缓存失败",
  // "定位下载缓存失败").
  virtual Status reset() = 0;
  // Hands what was written to the file system; the error is the system's.
  virtual Status flush() = 0;
  // Hands the file's contents to the disk ("刷新下载缓存失败"), then gives the file its final name,
  // replacing a file of that name; the error of the rename is the system's.
  virtual Status publish() = 0;
  // Closes the handle; after publication the file stays. Later calls do nothing.
  virtual void close() = 0;
  // Marks the file sparse before segments write into it: NTFS fills a gap in a file that is not
  // sparse with zeros up to the offset inside the write itself, so a segment's first write
  // gigabytes into the empty file would keep it from reading its connection meanwhile. The file
  // keeps its length; the error is the system's (a file system without sparse files refuses).
  virtual Status make_sparse() = 0;
  // An independent writer on the same file positioned at `start`, for one segment
  // ("打开分段缓存失败", "定位分段缓存失败").
  virtual Result<std::unique_ptr<CacheWriter>> reopen(std::uint64_t start) = 0;
  // A reader on the same file; it stays usable after publication and close ("打开下载缓存读取失败").
  virtual Result<std::unique_ptr<CacheReader>> open_reader() = 0;
  // An answer named the package's final size: the file will hold that many bytes once complete.
  virtual void expect_size(std::uint64_t) {}
  // The name the file gets when published.
  virtual const std::u16string& final_path() const = 0;
};

// The cache file for `final_path`: a new ".tmp" file with six random characters in the same
// directory ("缓存文件没有父目录", "创建下载缓存失败"). Dropped unpublished, the file is deleted.
// Windows only (cache_file_win32.cpp).
Result<std::unique_ptr<CacheFile>> create_cache_file(std::u16string_view final_path);

}  // namespace kavrel
