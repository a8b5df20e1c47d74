#include "installer/arriving_archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace kavrel {
namespace {

// The archive reader counts on a read being short only at the end of the file; the system's reads
// of the arriving file may be short anywhere, here 3 bytes at most.
TEST(ArrivingArchiveTest, ShortReadsOfTheFileAreGoneOnWith) {
  const std::string content = "0123456789abcdef";
  auto file = std::make_shared<ArrivingFile>(std::make_shared<std::atomic<bool>>(false));
  file->attach([&content](std::uint64_t offset, std::span<std::byte> buffer) -> Result<std::size_t> {
    const std::size_t n = std::min<std::size_t>({buffer.size(), 3, content.size() - static_cast<std::size_t>(offset)});
    std::memcpy(buffer.data(), content.data() + offset, n);
    return n;
  });
  file->expect(content.size());
  file->arrived(0, content.size());
  const auto archive = arriving_archive(file, content.size());
  const struct {
    std::uint64_t offset;
    std::size_t room;
    std::string read;
  } cases[] = {{0, 16, content}, {5, 8, "56789abc"}, {10, 20, "abcdef"}, {16, 4, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string out(c.room, '\0');
    Result<std::size_t> n = archive->read_at(c.offset, std::as_writable_bytes(std::span(out)));
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(out.substr(0, *n), c.read);
  }
}

}  // namespace
}  // namespace kavrel
