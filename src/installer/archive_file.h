// The downloaded package as a random-access file for the ZIP reader.
#pragma once

#include <memory>
#include <string_view>

#include "installer/random_access_file.h"
#include "support/error.h"

namespace kavrel {

// Opens `path` for reading (others may read it too). Reads take their offset with them, so one
// file serves readers on several threads. The error is the bare system error.
Result<std::shared_ptr<const RandomAccessFile>> open_archive_file(std::u16string_view path);

}  // namespace kavrel
