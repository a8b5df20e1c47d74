// The game this installation names, read from config/config.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "package/package_signature.h"
#include "support/error.h"

namespace kavrel {

struct GameInfo {
  std::string start_path;                 // UTF-8, exactly as written
  std::optional<std::string> background;  // absent or null: no background
  std::string game_url;
  std::string game_id;
  // The publisher's key (GameInfo.package_key): when given, only a package signed with it is
  // installed. Absent or null: packages are taken as they come.
  std::optional<PackageKey> package_key;
};

// "解析下载器配置失败：{}" over "GameInfo.package_key 不是有效的发布者公钥" over `cause`.
Error package_key_error(std::string_view config_file, Error cause);

// Parses and checks the file's bytes; `config_file` is the path as shown in messages (UTF-8).
Result<GameInfo> parse_config(std::string_view bytes, std::string_view config_file);

// Reads `config_file` and parses it; a package key must also be one the system takes (Windows only).
Result<GameInfo> load_config(std::u16string_view config_file);

}  // namespace kavrel
