// The start file check: a PE image of the launcher's own processor type (x86), read from the DOS
// header, the PE signature and the COFF Machine field only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kavrel {

inline constexpr std::uint16_t kMachineI386 = 0x014C;
inline constexpr std::uint16_t kMachineAmd64 = 0x8664;
inline constexpr std::string_view kLauncherArchitecture = "x86";

// "x86", "x64", or "未知架构 0x" and four upper-case hexadecimal digits.
std::string architecture_name(std::uint16_t machine);

// The opened start file, read from its current position.
class StartFileReader {
 public:
  virtual ~StartFileReader() = default;
  // Fills `buffer` completely; fails with the read error, or with the end-of-file error when the
  // file ends first.
  virtual Status read_exact(std::span<std::uint8_t> buffer) = 0;
  // Moves to an absolute offset; an offset past the end is not an error.
  virtual Status seek(std::uint64_t offset) = 0;
};

// The check over an opened file; every message names the file by `start_path`.
Status check_start_image(StartFileReader& file, std::string_view start_path);

// Opens `path` and checks it (Windows only). Only the failure to open names the full `path`.
Status check_start_file(std::u16string_view path, std::string_view start_path);

}  // namespace kavrel
