// Whether a body that came without a declared length (chunked, or ended by the close) is the whole
// package. Only the client tells where such a body ends, and Wine's reports a cut connection or a
// broken chunk-size line as a clean end (past a broken line it may even go on with bytes of the rest
// left out): the body is whole only if it ends as a package ends.
#pragma once

#include <cstdint>
#include <optional>

#include "downloader/cache_file.h"
#include "support/error.h"

namespace kavrel {

// Whether the first `size` bytes of the cache end as a package ends: the end of central directory
// record that find_package_end finds (the one nearest the end whose comment reaches exactly the last
// byte), with the central directory ending right where that record begins, or, for a ZIP64 package,
// the ZIP64 end record that the locator right before it names ending at the locator and its central
// directory ending right where the ZIP64 record begins. Reads only the tail (at most
// kPackageTailBytes and a locator) and a ZIP64 end record; the error is the read's.
Result<bool> ends_as_package(CacheReader& reader, std::uint64_t size);

// Where the central directory of such a package lies: [start, end), end being where its end record
// (or ZIP64 end record) begins. Nothing when the bytes do not end as a package ends.
struct DirectoryPlace {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
Result<std::optional<DirectoryPlace>> find_directory(CacheReader& reader, std::uint64_t size);

}  // namespace kavrel
