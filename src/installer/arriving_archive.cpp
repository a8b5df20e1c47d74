#include "installer/arriving_archive.h"

#include <algorithm>

namespace kavrel {
namespace {

class ArrivingArchive final : public RandomAccessFile {
 public:
  ArrivingArchive(std::shared_ptr<ArrivingFile> file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  std::uint64_t size() const override { return size_; }

  // A short read of the system's is gone on with, as a plain file read would: fewer bytes only
  // at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const override {
    std::size_t done = 0;
    while (done < buffer.size() && offset + done < size_) {
      KAVREL_TRY_ASSIGN(auto got, file_->read_at(offset + done, buffer.subspan(done)));
      if (got == 0) break;
      done += got;
    }
    return done;
  }

 private:
  const std::shared_ptr<ArrivingFile> file_;
  const std::uint64_t size_;
};

}  // namespace

std::shared_ptr<const RandomAccessFile> arriving_archive(std::shared_ptr<ArrivingFile> file, std::uint64_t size) {
  return std::make_shared<ArrivingArchive>(std::move(file), size);
}

}  // namespace kavrel
