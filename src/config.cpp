#include "config.h"

#include "support/format.h"

namespace kavrel {

// Provisional: the strict JSON reader replaces this.
Result<GameInfo> parse_config(std::string_view, std::string_view config_file) {
  return Error(format("解析下载器配置失败：{}，{}", config_file, "reader not available"));
}

}  // namespace kavrel
