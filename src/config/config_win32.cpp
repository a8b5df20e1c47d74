#include "config/config.h"

#include <cstdint>

#include "package/package_crypto.h"
#include "platform/file_system.h"
#include "support/format.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

// The four values take a few hundred bytes. A megabyte leaves room for any file a publisher writes
// by hand, and refuses a wrong one (the game package renamed, say) before it is read: the reader and
// the parser then never hold more than a few megabytes of a 32-bit address space.
constexpr std::uint64_t kMaxConfigBytes = 1u << 20;

}  // namespace

Result<GameInfo> load_config(std::u16string_view config_file) {
  const std::string shown = to_utf8_lossy(config_file);
  KAVREL_TRY_ASSIGN_WRAP(const std::string bytes, read_whole_file(config_file, kMaxConfigBytes),
                         format("读取下载器配置失败：{}", shown));
  if (!is_valid_utf8(bytes))
    return Error(format("读取下载器配置失败：{}", shown), Error("stream did not contain valid UTF-8"));
  KAVREL_TRY_ASSIGN(GameInfo info, parse_config(bytes, shown));
  if (info.package_key) {
    if (Status taken = check_package_key(*info.package_key); !taken) return package_key_error(shown, taken.take_error());
  }
  return info;
}

}  // namespace kavrel
