#include "installer/random_access_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kavrel {
namespace {

class MemoryFile final : public RandomAccessFile {
 public:
  explicit MemoryFile(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const override {
    if (offset >= bytes_.size()) return std::size_t{0};
    const auto at = static_cast<std::size_t>(offset);  // bounded: below bytes_.size(), checked above
    const std::size_t n = std::min(buffer.size(), bytes_.size() - at);
    std::memcpy(buffer.data(), bytes_.data() + at, n);
    return n;
  }

 private:
  std::vector<std::byte> bytes_;
};

}  // namespace

std::unique_ptr<RandomAccessFile> memory_file(std::vector<std::byte> bytes) {
  return std::make_unique<MemoryFile>(std::move(bytes));
}

}  // namespace kavrel
