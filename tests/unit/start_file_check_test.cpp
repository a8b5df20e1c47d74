/*
 * Runs check_start_image over small PE images built in memory and compares the exact error
 * message, or the lack of one. image() builds an acceptable file, and the helpers after it each
 * damage a copy in one way. The result goes into a Case, whose bytes an ImageReader then serves to
 * the check as if they were a file. A case also says whether the error must carry a cause, which
 * is expected where a read runs out of bytes.
 */
#include "launch/start_file_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace kavrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An image in memory, read like a file: a short read is the end-of-file error.
class ImageReader final : public StartFileReader {
 public:
  explicit ImageReader(Bytes bytes) : bytes_(std::move(bytes)) {}

  // The first comparison must come before the subtraction, which would wrap around if seek() had
  // gone past the end. On a short read nothing is copied and the position moves to the end, so a
  // later non-empty read fails too.
  Status read_exact(std::span<std::uint8_t> buffer) override {
    if (position_ > bytes_.size() || bytes_.size() - position_ < buffer.size()) {
      position_ = bytes_.size();
      return Error("end of file");
    }
    std::memcpy(buffer.data(), bytes_.data() + position_, buffer.size());
    position_ += buffer.size();
    return success();
  }

  // Any offset is accepted, as with a real file. An offset such as 0xFFFFFFF0 in a 150-byte image
  // therefore shows up as an error only at the next read.
  Status seek(std::uint64_t offset) override {
    position_ = offset;
    return success();
  }

 private:
  Bytes bytes_;
  std::uint64_t position_ = 0;
};

// Little-endian, as PE fields are: 0x014C is stored as 4C 01. The bounds are not checked, so the
// caller must have sized the buffer.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// The smallest image the check accepts for `machine`: a DOS header pointing at a PE signature and
// a COFF Machine field at `pe_at`, followed by `tail` bytes of anything.
Bytes image(std::uint16_t machine, std::uint32_t pe_at = 0x80, std::size_t tail = 16) {
  Bytes b(pe_at + 6 + tail, 0xCC);  // a damaged optional header does not matter
  // The zero fill has to come before the "MZ" and offset writes, which it would otherwise erase.
  // pe_at must be at least 0x40, so that the four bytes at 0x3C end before the PE signature
  // starts.
  std::fill(b.begin(), b.begin() + pe_at, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, pe_at);
  b[pe_at] = 'P';
  b[pe_at + 1] = 'E';
  b[pe_at + 2] = 0;
  b[pe_at + 3] = 0;
  put16(b, pe_at + 4, machine);
  return b;
}

struct Case {
  const char* name;
  Bytes bytes;
  std::optional<std::string> message;  // none: the check passes
  bool has_cause = false;
  // GoogleTest finds this when it prints a parameter, and so shows the name instead of dumping the
  // image bytes.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// The cases cut one byte too early on purpose: 63 is one short of the 64-byte DOS header, and 0x80
// + 5 keeps only half of the Machine field.
Bytes truncated(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}
// Changes only the stored offset; the PE header itself stays where image() put it.
Bytes pointing_at(Bytes b, std::uint32_t pe_at) {
  put32(b, 0x3C, pe_at);
  return b;
}
Bytes without_mz(Bytes b) {
  b[0] = 'Z';
  b[1] = 'M';
  return b;
}
// The array reference takes a literal of exactly four characters plus the terminator, so embedded
// zeros as in "NE\0\0" survive. The fixed 0x80 fits only images built with the default pe_at.
Bytes signature(Bytes b, const char (&sig)[5]) {
  std::memcpy(&b[0x80], sig, 4);
  return b;
}

// Not plain ASCII, so the messages also show that the name comes through unchanged.
const std::string kName = "bin/游戏.exe";

class StartFileCheck : public ::testing::TestWithParam<Case> {};

TEST_P(StartFileCheck, ReportsByTheConfiguredName) {
  ImageReader reader(GetParam().bytes);
  Status result = check_start_image(reader, kName);
  if (!GetParam().message) {
    EXPECT_TRUE(result) << result.error().text();
    return;
  }
  // Must stop the test here, since the lines below read the error. message() is compared without
  // the cause; the chain counts the outer error plus the cause, if there is one.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), *GetParam().message);
  EXPECT_EQ(result.error().chain().size(), GetParam().has_cause ? 2u : 1u) << result.error().text();
}

// Two rows pin down edges: the 70-byte image ends right after Machine and must still pass, and
// 0x4C01 must not be mistaken for 0x014C read in the wrong byte order.
INSTANTIATE_TEST_SUITE_P(
    Images, StartFileCheck,
    ::testing::Values(
        Case{"x86_image", image(0x014C), std::nullopt},
        Case{"x86_header_at_the_very_end", image(0x014C, 0x40, 0), std::nullopt},
        Case{"pe_header_inside_the_dos_header", pointing_at(image(0x014C, 0x40, 0), 0x38), "游戏启动文件 PE 头无效：" + kName},
        Case{"empty_file", Bytes{}, "游戏启动文件不是有效的 PE 程序：" + kName, true},
        Case{"shorter_than_the_dos_header", truncated(image(0x014C), 63), "游戏启动文件不是有效的 PE 程序：" + kName, true},
        Case{"no_mz", without_mz(image(0x014C)), "游戏启动文件不是有效的 PE 程序：" + kName},
        Case{"offset_past_the_end", pointing_at(image(0x014C), 0xFFFFFFF0u), "游戏启动文件 PE 头不完整：" + kName, true},
        Case{"machine_cut_off", truncated(image(0x014C, 0x80, 0), 0x80 + 5), "游戏启动文件 PE 头不完整：" + kName, true},
        Case{"dos_program", signature(image(0x014C), "NE\0\0"), "游戏启动文件 PE 头无效：" + kName},
        Case{"signature_without_zeros", signature(image(0x014C), "PE\0x"), "游戏启动文件 PE 头无效：" + kName},
        Case{"x64", image(0x8664), "游戏启动文件位数不匹配：" + kName + " 为 x64，下载器为 x86"},
        Case{"arm64", image(0xAA64), "游戏启动文件位数不匹配：" + kName + " 为 未知架构 0xAA64，下载器为 x86"},
        Case{"arm", image(0x01C0), "游戏启动文件位数不匹配：" + kName + " 为 未知架构 0x01C0，下载器为 x86"},
        Case{"armnt", image(0x01C4), "游戏启动文件位数不匹配：" + kName + " 为 未知架构 0x01C4，下载器为 x86"},
        Case{"byte_swapped_i386", image(0x4C01), "游戏启动文件位数不匹配：" + kName + " 为 未知架构 0x4C01，下载器为 x86"},
        Case{"machine_zero", image(0x0000), "游戏启动文件位数不匹配：" + kName + " 为 未知架构 0x0000，下载器为 x86"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kavrel
