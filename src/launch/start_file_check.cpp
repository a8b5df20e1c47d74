/*
 * Follows a program image from its DOS header to its PE header and compares the processor type
 * found there. The reader's position is shared state: it must stand at the start of the file on
 * entry, and each later step relies on the one before. The first step that fails ends the check
 * with its own message.
 */
#include "launch/start_file_check.h"

#include <array>

#include "support/format.h"
#include "support/hex.h"

namespace kavrel {
namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before its shift, because a top byte of 0x80 or more would not fit a
  // signed int after moving 24 bits.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kPeHeaderOffsetField = 0x3C;

}  // namespace

std::string architecture_name(std::uint16_t machine) {
  if (machine == kMachineI386) return std::string(kLauncherArchitecture);
  if (machine == kMachineAmd64) return "x64";
  return "未知架构 0x" + to_hex(machine, HexLetters::Upper, 4);
}

Status check_start_image(StartFileReader& file, std::string_view start_path) {
  std::array<std::uint8_t, kDosHeaderSize> dos{};
  KAVREL_TRY_WRAP(file.read_exact(dos), format("游戏启动文件不是有效的 PE 程序：{}", start_path));
  if (dos[0] != 'M' || dos[1] != 'Z') return Error(format("游戏启动文件不是有效的 PE 程序：{}", start_path));

  // An offset past the end passes the seek; the read after it then fails and reports an incomplete
  // header.
  KAVREL_TRY_WRAP(file.seek(le32(&dos[kPeHeaderOffsetField])), format("读取游戏启动文件 PE 头失败：{}", start_path));

  // Four signature bytes, then the two-byte Machine field at index 4.
  std::array<std::uint8_t, 6> pe{};
  KAVREL_TRY_WRAP(file.read_exact(pe), format("游戏启动文件 PE 头不完整：{}", start_path));
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
    return Error(format("游戏启动文件 PE 头无效：{}", start_path));

  const std::uint16_t machine = le16(&pe[4]);
  if (machine == kMachineI386) return success();
  return Error(format("游戏启动文件位数不匹配：{} 为 {}，下载器为 {}", start_path, architecture_name(machine),
                      kLauncherArchitecture));
}

}  // namespace kavrel
