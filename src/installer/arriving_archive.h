// The package as an archive file while it is still downloading: the extraction reads it as it
// arrives, each read waiting for its bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "installer/random_access_file.h"
#include "package/arriving_file.h"

namespace kavrel {

// `size` is the file's final size, from ArrivingFile::wait_for_size.
std::shared_ptr<const RandomAccessFile> arriving_archive(std::shared_ptr<ArrivingFile> file, std::uint64_t size);

}  // namespace kavrel
