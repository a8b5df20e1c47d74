// The ZIP reader over arbitrary bytes: open, list and read every entry, within an output budget.
// No crash, hang or unbounded memory, and no entry yields more than its declared size. The same
// bytes go through the signature's end record search and comment parser, which read a package
// before the ZIP reader does: a record found must agree with the length, an accepted comment must
// be exactly the signature written back. They go through the download's judgement of a body without a
// length, too, read back from a cache: a body it takes for whole has the end record that search finds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "downloader/package_end_check.h"
#include "installer/zip_reader.h"
#include "package/package_signature.h"

namespace {

void check_signature_parsers(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t tail = kavrel::package_tail_size(size);
  auto end = kavrel::find_package_end(std::span(data + (size - tail), tail), size);
  if (!end) {
    if (end.error().text().empty()) __builtin_trap();
    return;
  }
  if (end->comment_offset() + end->comment_length != size || end->message_end() + 2 != end->comment_offset())
    __builtin_trap();
  const std::string_view comment(reinterpret_cast<const char*>(data) + end->comment_offset(), end->comment_length);
  auto signature = kavrel::parse_signature_comment(comment);
  if (signature && kavrel::format_signature_comment(*signature) != comment) __builtin_trap();
  if (!signature && signature.error().text().empty()) __builtin_trap();
}

class BytesReader final : public kavrel::CacheReader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  kavrel::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(buffer.size(), bytes_.size() - static_cast<std::size_t>(offset));
    if (n) std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

void check_lengthless_end(const std::uint8_t* data, std::size_t size) {
  BytesReader reader(std::span(data, size));
  auto whole = kavrel::ends_as_package(reader, size);
  if (!whole) __builtin_trap();  // every byte it asks for is there
  const std::uint64_t tail = kavrel::package_tail_size(size);
  if (*whole && !kavrel::find_package_end(std::span(data + (size - tail), tail), size)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_signature_parsers(data, size);
  check_lengthless_end(data, size);
  std::vector<std::byte> bytes(size);
  if (size) std::memcpy(bytes.data(), data, size);
  auto zip = kavrel::ZipArchive::open(kavrel::memory_file(std::move(bytes)));
  if (!zip) {
    if (zip.error().text().empty()) __builtin_trap();
    return 0;
  }
  // Declared sizes may be huge (a few bytes of deflate can claim gigabytes): stop reading there.
  std::size_t budget = 8u << 20;
  std::vector<std::byte> buffer(64 * 1024);
  for (std::size_t i = 0; i < zip->size() && budget > 0; ++i) {
    const kavrel::ZipEntry& entry = zip->entry(i);
    if (entry.name.find('\0') != std::string::npos) __builtin_trap();
    auto reader = zip->open_entry(i);
    if (!reader) {
      if (reader.error().text().empty()) __builtin_trap();
      continue;
    }
    std::uint64_t produced = 0;
    while (budget > 0) {
      auto n = (*reader)->read(std::span(buffer).first(std::min(buffer.size(), budget)));
      if (!n) break;
      if (*n == 0) {
        if (produced != entry.uncompressed_size) __builtin_trap();  // a clean end has exactly the declared size
        break;
      }
      produced += *n;
      budget -= *n;
      if (produced > entry.uncompressed_size) __builtin_trap();
    }
  }
  return 0;
}
