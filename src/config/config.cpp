/*
 * Turns the text of the configuration into a checked GameInfo. parse_config() hands the bytes to
 * read_document(), where read_record() picks the object or the array reader, first for the
 * document and then for the game inside it. One JsonReader is passed down through all of them, and
 * since errors are reported at its current position, the order of reads decides what a message
 * points at. Blank fields and the package key are judged only after the whole text has been read
 * as JSON.
 */
#include "config/config.h"

#include <utility>

#include "support/format.h"
#include "support/json_reader.h"
#include "support/unicode.h"

namespace kavrel {

namespace {

constexpr std::string_view kExpectedString = "a string";

// A member named twice is reported where the reader stands when it sees the name again: past the
// white space that follows it.
Error duplicate_field(JsonReader& reader, std::string_view name) {
  reader.peek();
  return reader.error_here(format("duplicate field `{}`", name));
}

// Reads a record written as an object (its members by name, in any order) or as an array (its
// values in declaration order).
template <class Record>
Result<Record> read_record(JsonReader& reader, std::string_view expected,
                           Result<Record> (*members)(JsonReader&), Result<Record> (*elements)(JsonReader&)) {
  KAVREL_TRY_ASSIGN(const auto c, reader.peek_value());
  if (c == '{') {
    KAVREL_TRY(reader.begin_object());
    return members(reader);
  }
  if (c == '[') {
    KAVREL_TRY(reader.begin_array());
    return elements(reader);
  }
  return reader.invalid_type(expected);
}

// Moves to the next value of a record in array form; a missing one is reported after the ']'.
Status next_record_element(JsonReader& reader, int index, std::string_view expected_length) {
  KAVREL_TRY_ASSIGN(const bool more, reader.next_element());
  if (more) return success();
  KAVREL_TRY(reader.end_array());
  return reader.error_here(format("invalid length {}, expected {}", index, expected_length));
}

// The game as read, its key still as text: a key that does not parse is no fault of the JSON.
struct GameInfoText {
  GameInfo info;
  std::optional<std::string> package_key;
};

Result<GameInfoText> read_game_info_members(JsonReader& reader) {
  std::optional<std::string> start_path, game_url, game_id;
  std::optional<std::string> background, package_key;
  // These two may be null, which leaves the optional empty, so a separate flag records that the
  // name was seen. Without it, "background": null followed by "background": "x" would pass as a
  // single field. The text fields need no flag, as reading one successfully sets its optional.
  bool background_seen = false, package_key_seen = false;
  for (;;) {
    KAVREL_TRY_ASSIGN(auto name, reader.next_member());
    if (!name) break;
    const std::string& key = *name;
    std::optional<std::string>* text_field = key == "start_path" ? &start_path
                                             : key == "game_url" ? &game_url
                                             : key == "game_id"  ? &game_id
                                                                 : nullptr;
    // Duplicates are refused before the colon is consumed, so the error stands at the name and not
    // at its value. Names that are not known are skipped below and may repeat.
    if (text_field && text_field->has_value()) return duplicate_field(reader, key);
    if (key == "background" && background_seen) return duplicate_field(reader, key);
    if (key == "package_key" && package_key_seen) return duplicate_field(reader, key);
    KAVREL_TRY(reader.member_colon());
    if (text_field) {
      KAVREL_TRY_ASSIGN(*text_field, reader.read_string(kExpectedString));
    } else if (key == "background") {
      KAVREL_TRY_ASSIGN(background, reader.read_optional_string(kExpectedString));
      background_seen = true;
    } else if (key == "package_key") {
      KAVREL_TRY_ASSIGN(package_key, reader.read_optional_string(kExpectedString));
      package_key_seen = true;
    } else {
      KAVREL_TRY(reader.skip_value());
    }
  }
  KAVREL_TRY(reader.end_object());
  // Checked after the closing brace, since members come in any order. With several missing, only
  // the first in this list is reported.
  for (const auto& [field, field_name] : {std::pair{&start_path, "start_path"}, std::pair{&game_url, "game_url"},
                                          std::pair{&game_id, "game_id"}}) {
    if (!field->has_value()) return reader.error_here(format("missing field `{}`", field_name));
  }
  // Filled by position, so the order must follow the declaration of GameInfo; the empty last
  // member is the key, which parse_config() sets later.
  return GameInfoText{GameInfo{std::move(*start_path), std::move(background), std::move(*game_url), std::move(*game_id), {}},
                      std::move(package_key)};
}

// The array form keeps its four values: a key is written as a member.
Result<GameInfoText> read_game_info_elements(JsonReader& reader) {
  int index = 0;
  // Counts as it goes, and read_text() shares it, so each value must be preceded by exactly one
  // call. A background of null still takes its place in the array.
  const auto next = [&] { return next_record_element(reader, index++, "struct GameInfo with 4 elements"); };
  const auto read_text = [&](std::string& field) -> Status {
    KAVREL_TRY(next());
    KAVREL_TRY_ASSIGN(field, reader.read_string(kExpectedString));
    return success();
  };
  GameInfo info;
  KAVREL_TRY(read_text(info.start_path));
  KAVREL_TRY(next());
  KAVREL_TRY_ASSIGN(info.background, reader.read_optional_string(kExpectedString));
  KAVREL_TRY(read_text(info.game_url));
  KAVREL_TRY(read_text(info.game_id));
  KAVREL_TRY(reader.end_array());
  return GameInfoText{std::move(info), std::nullopt};
}

Result<GameInfoText> read_game_info(JsonReader& reader) {
  return read_record<GameInfoText>(reader, "struct GameInfo", read_game_info_members, read_game_info_elements);
}

// The document: its only field is the game.
struct ConfigFile {
  GameInfoText game_info;
};

Result<ConfigFile> read_config_file_members(JsonReader& reader) {
  // Doubles as the seen flag: a game that was read always sets it, and one that fails to read ends
  // the function.
  std::optional<GameInfoText> game_info;
  for (;;) {
    KAVREL_TRY_ASSIGN(auto name, reader.next_member());
    if (!name) break;
    const bool known = *name == "GameInfo";
    if (known && game_info) return duplicate_field(reader, *name);
    KAVREL_TRY(reader.member_colon());
    if (known) {
      KAVREL_TRY_ASSIGN(game_info, read_game_info(reader));
    } else {
      KAVREL_TRY(reader.skip_value());
    }
  }
  KAVREL_TRY(reader.end_object());
  if (!game_info) return reader.error_here("missing field `GameInfo`");
  return ConfigFile{std::move(*game_info)};
}

// With both levels in array form, a whole document looks like [["path", null, "url", "id"]].
Result<ConfigFile> read_config_file_elements(JsonReader& reader) {
  KAVREL_TRY(next_record_element(reader, 0, "struct ConfigFile with 1 element"));
  KAVREL_TRY_ASSIGN(GameInfoText value, read_game_info(reader));
  KAVREL_TRY(reader.end_array());
  return ConfigFile{std::move(value)};
}

Result<ConfigFile> read_document(std::string_view text) {
  JsonReader reader(text);
  auto config = read_record<ConfigFile>(reader, "struct ConfigFile", read_config_file_members,
                                        read_config_file_elements);
  // The record's own error comes first; the end of the document is checked only when the record
  // was read.
  if (!config) return config;
  KAVREL_TRY(reader.end_document());
  return config;
}

}  // namespace

Result<GameInfo> parse_config(std::string_view bytes, std::string_view config_file) {
  auto parsed = read_document(bytes);
  if (!parsed) return Error(format("解析下载器配置失败：{}，{}", config_file, parsed.error().message()));
  GameInfo& info = parsed->game_info.info;
  // Blank values count as missing; the values themselves are kept as written.
  if (trim_white_space(info.start_path).empty()) return Error("下载器配置缺少 GameInfo.start_path");
  if (trim_white_space(info.game_url).empty()) return Error("下载器配置缺少 GameInfo.game_url");
  if (trim_white_space(info.game_id).empty()) return Error("下载器配置缺少 GameInfo.game_id");
  // Absent and null both skip this step and leave info.package_key empty. A key that is given but
  // does not parse fails the whole configuration instead of being ignored.
  if (const std::optional<std::string>& text = parsed->game_info.package_key) {
    Result<PackageKey> key = parse_package_key(*text);
    if (!key) return package_key_error(config_file, key.take_error());
    info.package_key = *key;
  }
  // `info` is a reference into `parsed`, so without the move the strings would be copied.
  return std::move(info);
}

// Shared with load_config(), so a key that does not parse and one that check_package_key() rejects
// are reported under the same two messages, with `cause` innermost.
Error package_key_error(std::string_view config_file, Error cause) {
  return Error(format("解析下载器配置失败：{}", config_file),
               Error("GameInfo.package_key 不是有效的发布者公钥", std::move(cause)));
}

}  // namespace kavrel
