// When a body that came without a length is the whole package: it ends as a package ends, judged
// from its tail alone.
#include "downloader/package_end_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "package/package_signature.h"
#include "zip_fixture.h"

namespace kavrel {
namespace {

using fixture::build_zip;
using fixture::BuiltZip;
using fixture::FixtureEntry;

// The first `size` bytes of a body as the cache holds them; counts what is read, and from where.
class BodyReader final : public CacheReader {
 public:
  explicit BodyReader(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(buffer.size(), bytes_.size() - offset);
    std::memcpy(buffer.data(), bytes_.data() + offset, n);
    read += n;
    return n;
  }
  std::uint64_t read = 0;

 private:
  std::vector<std::byte> bytes_;
};

std::vector<std::byte> cut(const BuiltZip& zip, std::uint64_t size) {
  return {zip.bytes.begin(), zip.bytes.begin() + static_cast<std::ptrdiff_t>(size)};
}

TEST(PackageEndCheckTest, WholeOnlyWhereTheEndRecordAndItsDirectoryEndTheBody) {
  const std::vector<FixtureEntry> entries{{"a.txt", "alpha"}, {"b/c.txt", std::string(3000, 'c'), 8}};
  const BuiltZip plain = build_zip(entries);
  const BuiltZip commented = build_zip(entries, {"a comment"});
  const BuiltZip wide = build_zip(entries, {"zip64", true});
  // The longest comment: the record lies at the start of the tail, a ZIP64 locator before it.
  const BuiltZip longest = build_zip(entries, {std::string(kMaxCommentLength, 'x'), true});
  // Data that holds an end record of its own: a stored package, whose record ends its entry.
  const BuiltZip inner = build_zip({{"inner.txt", "inside"}});
  const std::string inner_bytes(reinterpret_cast<const char*>(inner.bytes.data()), inner.bytes.size());
  const BuiltZip nesting = build_zip({{"inner.zip", inner_bytes}, {"after.txt", std::string(100, 'z')}});
  const std::uint64_t inner_end = nesting.layout.data[0] + inner_bytes.size();

  auto appended = plain.bytes;
  appended.push_back(std::byte{'!'});
  auto claims_more = commented;  // the comment length says a byte more than there is
  claims_more.put16(commented.layout.end + 20, static_cast<std::uint16_t>(std::string("a comment").size() + 1));
  // Wine's client, past a broken chunk-size line, may hand over the rest with bytes left out: the
  // true end record arrives, earlier than its directory says it lies.
  auto shifted = plain.bytes;
  shifted.erase(shifted.begin() + static_cast<std::ptrdiff_t>(plain.layout.central_directory) + 10);
  auto wide_shifted = wide.bytes;
  wide_shifted.erase(wide_shifted.begin() + static_cast<std::ptrdiff_t>(wide.layout.central_directory) + 10);
  auto far_locator = wide;  // the locator names a ZIP64 record that does not end at the locator
  far_locator.put64(far_locator.layout.zip64_locator + 8, far_locator.layout.zip64_end - 1);

  const struct {
    const char* what;
    std::vector<std::byte> body;
    bool whole;
  } cases[] = {
      {"a package ending at its end record", plain.bytes, true},
      {"a comment reaching the last byte", commented.bytes, true},
      {"ZIP64 end records", wide.bytes, true},
      {"the longest comment, ZIP64", longest.bytes, true},
      {"a package holding a package", nesting.bytes, true},
      {"one byte short", cut(commented, commented.bytes.size() - 1), false},
      {"cut inside the end record", cut(plain, plain.layout.end + 10), false},
      {"cut inside the central directory", cut(plain, plain.layout.central_directory + 10), false},
      {"cut inside the entries", cut(plain, plain.layout.data[1] + 100), false},
      {"an end record whose comment runs past the end", claims_more.bytes, false},
      {"a record-shaped sequence in the data followed by more bytes", cut(nesting, inner_end + 30), false},
      {"cut right after the end record of a package held as data", cut(nesting, inner_end), false},
      {"a byte appended", appended, false},
      {"bytes left out before the end record", shifted, false},
      {"bytes left out before the ZIP64 records", wide_shifted, false},
      {"a locator naming a ZIP64 record elsewhere", far_locator.bytes, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BodyReader reader(c.body);
    Result<bool> whole = ends_as_package(reader, c.body.size());
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(*whole, c.whole);
  }
}

// A repair needs the directory before it asks for anything else: the end check says where it lies.
TEST(PackageEndCheckTest, FindsTheCentralDirectoryOfAWholePackage) {
  const std::vector<FixtureEntry> entries{{"a.txt", "alpha"}, {"b/c.txt", std::string(3000, 'c'), 8}};
  for (const BuiltZip& zip : {build_zip(entries), build_zip(entries, {"a comment"}), build_zip(entries, {"zip64", true})}) {
    BodyReader reader(zip.bytes);
    Result<std::optional<DirectoryPlace>> place = find_directory(reader, zip.bytes.size());
    ASSERT_TRUE(place) << place.error().text();
    ASSERT_TRUE(*place);
    EXPECT_EQ((*place)->start, zip.layout.central_directory);
    EXPECT_EQ((*place)->end, zip.layout.central_directory + zip.layout.central_size);
  }
  const BuiltZip plain = build_zip(entries);
  BodyReader reader(cut(plain, plain.layout.end + 10));
  Result<std::optional<DirectoryPlace>> cut_short = find_directory(reader, plain.layout.end + 10);
  ASSERT_TRUE(cut_short);
  EXPECT_FALSE(*cut_short);
}

TEST(PackageEndCheckTest, ReadsOnlyTheTail) {
  const std::string big(1 << 20, 'b');
  const BuiltZip zip = build_zip({{"big.bin", big}}, {"", true});
  BodyReader reader(zip.bytes);
  Result<bool> whole = ends_as_package(reader, zip.bytes.size());
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(*whole);
  // The end record and its room for a comment, a locator and the ZIP64 record.
  EXPECT_LE(reader.read, kPackageTailBytes + 20 + 56);
}

TEST(PackageEndCheckTest, ACacheShorterThanTheBodyIsAnError) {
  const BuiltZip zip = build_zip({{"a.txt", "alpha"}});
  BodyReader reader(cut(zip, zip.bytes.size() - 1));
  Result<bool> whole = ends_as_package(reader, zip.bytes.size());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(), "下载缓存比收到的短");
}

}  // namespace
}  // namespace kavrel
