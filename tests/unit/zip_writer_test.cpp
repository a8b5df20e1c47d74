// The package writer read back by the launcher's own strict reader: methods, names and flags, the
// ZIP64 paths past 65,535 entries and past 4 GiB of offsets, and a file that changes while it is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "check/zip_writer.h"
#include "installer/zip_reader.h"

namespace kavrel {
namespace {

// The package in memory, as if `base` bytes came before it (a package past 4 GiB without 4 GiB).
class MemorySink final : public PackageSink {
 public:
  explicit MemorySink(std::uint64_t base = 0) : base_(base) {}
  Status write(std::span<const std::byte> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return success();
  }
  Status write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset - base_));
    return success();
  }
  Status cut_at(std::uint64_t offset) override {
    bytes_.resize(offset - base_);
    return success();
  }
  std::uint64_t position() const override { return base_ + bytes_.size(); }
  std::vector<std::byte> bytes_;

 private:
  std::uint64_t base_;
};

// Zeros, then the sink's bytes: what the reader sees of a package written after `base` bytes.
class ShiftedFile final : public RandomAccessFile {
 public:
  ShiftedFile(std::uint64_t base, std::vector<std::byte> bytes) : base_(base), bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return base_ + bytes_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const override {
    std::size_t n = 0;
    for (; n < buffer.size() && offset + n < size(); ++n) {
      const std::uint64_t at = offset + n;
      buffer[n] = at < base_ ? std::byte{0} : bytes_[at - base_];
    }
    return n;
  }

 private:
  std::uint64_t base_;
  std::vector<std::byte> bytes_;
};

// A file's content, and what it reads as the second time (a file changed between the readings).
struct Content {
  std::string first;
  std::string later;
};

class StringReader final : public ItemReader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    const std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::memcpy(buffer.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// Opens items from `files` by name; the second opening of a name reads its `later` content.
OpenItem opener(const std::map<std::string, Content>& files, std::map<std::string, int>& opened) {
  return [&files, &opened](const PackItem& item) -> Result<std::unique_ptr<ItemReader>> {
    const Content& c = files.at(item.name);
    const bool again = opened[item.name]++ > 0;
    return std::unique_ptr<ItemReader>(std::make_unique<StringReader>(again ? c.later : c.first));
  };
}

std::string noise(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string read_entry(const ZipArchive& zip, std::size_t i) {
  auto reader = zip.open_entry(i);
  if (!reader) return "error: " + reader.error().text();
  std::string out;
  std::vector<std::byte> buffer(65536);
  for (;;) {
    auto n = (*reader)->read(buffer);
    if (!n) return "error: " + n.error().text();
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

std::uint16_t u16_at(const std::vector<std::byte>& b, std::uint64_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) | std::to_integer<unsigned>(b[at + 1]) << 8);
}

TEST(ZipWriter, EntriesReadBackWithTheirMethodNameAndFlags) {
  struct Case {
    std::string name;
    std::string data;
    bool folder;
    std::uint16_t method;
  };
  // Text deflates; noise does not; an empty file and a folder carry nothing.
  const std::vector<Case> cases = {
      {"GameSetup/", "", true, 0},
      {"GameSetup/data/", "", true, 0},
      {"GameSetup/data/text.txt", std::string(200000, 'a') + "end", false, 8},
      {"GameSetup/data/noise.bin", noise(300000), false, 0},
      {"GameSetup/empty", "", false, 0},
      {"GameSetup/存档/说明.txt", "游戏说明 game notes\n", false, 0},
  };
  std::map<std::string, Content> files;
  std::map<std::string, int> opened;
  MemorySink sink;
  ZipWriter writer(sink);
  std::vector<std::uint64_t> offsets;
  for (const Case& c : cases) {
    files[c.name] = {c.data, c.data};
    offsets.push_back(sink.position());
    ASSERT_TRUE(writer.add(PackItem{c.name, u"x", c.data.size()}, opener(files, opened)));
  }
  ASSERT_TRUE(writer.finish());

  auto zip = ZipArchive::open(memory_file(sink.bytes_));
  ASSERT_TRUE(zip) << zip.error().text();
  ASSERT_EQ(zip->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const ZipEntry& e = zip->entry(i);
    EXPECT_EQ(e.name, c.name);  // a non-ASCII name reads as UTF-8 only with flag bit 11
    EXPECT_EQ(e.is_directory(), c.folder);
    EXPECT_EQ(e.method, c.method);
    EXPECT_EQ(e.local_header_offset, offsets[i]);
    EXPECT_EQ(read_entry(*zip, i), c.data);
    const bool ascii = std::all_of(c.name.begin(), c.name.end(), [](char ch) { return ch >= 0; });
    EXPECT_EQ(u16_at(sink.bytes_, offsets[i] + 6), ascii ? 0 : 1u << 11);
    EXPECT_EQ(u16_at(sink.bytes_, offsets[i] + 10), 0);       // 00:00
    EXPECT_EQ(u16_at(sink.bytes_, offsets[i] + 12), 0x0021);  // 1980-01-01
  }
  // A stored file is read twice, a deflated one once.
  EXPECT_EQ(opened["GameSetup/data/noise.bin"], 2);
  EXPECT_EQ(opened["GameSetup/data/text.txt"], 1);
}

TEST(ZipWriter, DeflateIsKeptOnlyWhenItSavesMoreThanAThirtySecond) {
  struct Case {
    std::uint64_t size, compressed;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{1000, 968, true}, {1000, 969, false}, {1000, 1000, false},
                                         {31, 30, true}, {31, 31, false}, {0, 0, false}, {0, 2, false}}) {
    EXPECT_EQ(deflate_is_kept(c.size, c.compressed), c.kept) << c.size << " " << c.compressed;
  }
}

TEST(ZipWriter, MoreEntriesThanTheEndRecordCountsAreInTheZip64EndRecord) {
  constexpr std::size_t kCount = 70000;
  MemorySink sink;
  ZipWriter writer(sink);
  const OpenItem none;
  for (std::size_t i = 0; i < kCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "GameSetup/%06zu/", i);
    ASSERT_TRUE(writer.add(PackItem{name, {}, 0}, none));
  }
  ASSERT_TRUE(writer.finish());
  auto zip = ZipArchive::open(memory_file(sink.bytes_));
  ASSERT_TRUE(zip) << zip.error().text();
  ASSERT_EQ(zip->size(), kCount);
  EXPECT_EQ(zip->entry(kCount - 1).name, "GameSetup/069999/");
  // The end record says "see ZIP64" in its 16-bit counts.
  EXPECT_EQ(u16_at(sink.bytes_, sink.bytes_.size() - 22 + 10), 0xFFFF);
}

TEST(ZipWriter, OffsetsPastFourGibibytesAreInTheZip64Extra) {
  constexpr std::uint64_t kBase = (4ull << 30) + 123;
  std::map<std::string, Content> files = {{"GameSetup/a.txt", {std::string(5000, 'x'), std::string(5000, 'x')}},
                                          {"GameSetup/b.bin", {noise(4000), noise(4000)}}};
  std::map<std::string, int> opened;
  MemorySink sink(kBase);
  ZipWriter writer(sink);
  for (const auto& [name, content] : files)
    ASSERT_TRUE(writer.add(PackItem{name, u"x", content.first.size()}, opener(files, opened)));
  ASSERT_TRUE(writer.finish());
  auto zip = ZipArchive::open(std::make_shared<ShiftedFile>(kBase, sink.bytes_));
  ASSERT_TRUE(zip) << zip.error().text();
  ASSERT_EQ(zip->size(), 2u);
  EXPECT_EQ(zip->entry(0).local_header_offset, kBase);
  EXPECT_GT(zip->entry(1).local_header_offset, kBase);
  EXPECT_EQ(read_entry(*zip, 0), files["GameSetup/a.txt"].first);
  EXPECT_EQ(read_entry(*zip, 1), files["GameSetup/b.bin"].first);
}

TEST(ZipWriter, AFileThatChangesWhileItIsPackedIsRefused) {
  const std::string text(100000, 't');
  const std::string raw = noise(100000);
  struct Case {
    const char* what;
    std::string first, later;
    std::uint64_t size;
  };
  const std::vector<Case> cases = {
      {"shorter than listed", text.substr(1), text, text.size()},
      {"longer than listed", text + "x", text, text.size()},
      {"other bytes on the second reading", raw, noise(99999) + "!", raw.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, Content> files = {{"GameSetup/dir/f.dat", {c.first, c.later}}};
    std::map<std::string, int> opened;
    MemorySink sink;
    ZipWriter writer(sink);
    const Status added = writer.add(PackItem{"GameSetup/dir/f.dat", u"x", c.size}, opener(files, opened));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), "无法打包：dir/f.dat 在打包时改变了；请在文件不再变化时重新打包");
  }
}

TEST(ZipWriter, ANameLongerThanItsSixteenBitLengthIsRefused) {
  MemorySink sink;
  ZipWriter writer(sink);
  const std::string folder = "GameSetup/" + std::string(65535 - 10, 'a');
  ASSERT_TRUE(writer.add(PackItem{folder, {}, 0}, OpenItem{}));  // 65,535 bytes: the longest name
  const Status added = writer.add(PackItem{folder + "/", {}, 0}, OpenItem{});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(),
            "无法打包：GameSetup/" + std::string(50, 'a') + "… 的路径超过 65535 字节，ZIP 无法保存");
  ASSERT_TRUE(writer.finish());
  auto zip = ZipArchive::open(memory_file(sink.bytes_));
  ASSERT_TRUE(zip) << zip.error().text();
  EXPECT_EQ(zip->entry(0).name.size(), 65535u);
}

}  // namespace
}  // namespace kavrel
