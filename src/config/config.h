// The game this installation names, read from config/config.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kavrel {

struct GameInfo {
  std::string start_path;                 // UTF-8, exactly as written
  std::optional<std::string> background;  // absent or null: no background
  std::string game_url;
  std::string game_id;
};

// Parses and checks the file's bytes; `config_file` is the path as shown in messages (UTF-8).
Result<GameInfo> parse_config(std::string_view bytes, std::string_view config_file);

// Reads `config_file` and parses it (Windows only).
Result<GameInfo> load_config(std::u16string_view config_file);

}  // namespace kavrel
