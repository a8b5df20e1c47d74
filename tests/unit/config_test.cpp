#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "p256_points.h"

namespace kavrel {
namespace {

// The mixed separators must come back unchanged in the messages.
constexpr std::string_view kFile = "C:\\x\\config/config.json";
// Repeats kFile, so the two must change together. The reader's description follows directly after
// the full-width comma.
constexpr std::string_view kParseFailed = "解析下载器配置失败：C:\\x\\config/config.json，";

// A complete GameInfo object with `extra` inserted before its first member.
std::string game_info(std::string_view extra = "") {
  // A non-empty extra must bring its own trailing comma. Without extra the object is 54 characters
  // long, a number that several expected columns build on.
  return "{" + std::string(extra) + "\"start_path\":\"Game.exe\",\"game_url\":\"u\",\"game_id\":\"g\"}";
}

// Puts 12 characters before the value, so column n of the value becomes column 12 + n of the whole
// text.
std::string config_with(std::string_view game_info_json) {
  return "{\"GameInfo\":" + std::string(game_info_json) + "}";
}

// The expected values stand in the order start_path, background, game_url, game_id. The package
// key is left out here and has a test of its own.
struct Accepted {
  std::string text;
  GameInfo expected;
};

TEST(ParseConfigTest, ReadsValuesAsWritten) {
  const Accepted cases[] = {
      {"{\"GameInfo\":{\"game_id\":\"g\",\"game_url\":\"http://127.0.0.1/GameSetup.zip\",\"start_path\":\"Game.exe\"}}",
       {"Game.exe", std::nullopt, "http://127.0.0.1/GameSetup.zip", "g"}},
      // Pretty-printed with CRLF line ends, a background, and values keeping their white space.
      {"{\r\n  \"GameInfo\": {\r\n    \"start_path\": \"bin\\\\中文.exe\",\r\n    \"background\": \"bg.png\",\r\n"
       "    \"game_url\": \"u\",\r\n    \"game_id\": \" word \"\r\n  }\r\n}\r\n",
       {"bin\\中文.exe", "bg.png", "u", " word "}},
      // Absent, null, empty and blank backgrounds all parse; only the window decides to ignore them.
      {config_with("{\"start_path\":\"a\",\"background\":null,\"game_url\":\"u\",\"game_id\":\"g\"}"),
       {"a", std::nullopt, "u", "g"}},
      {config_with("{\"start_path\":\"a\",\"background\":\"\",\"game_url\":\"u\",\"game_id\":\"g\"}"),
       {"a", "", "u", "g"}},
      {config_with("{\"start_path\":\"a\",\"background\":\"  \",\"game_url\":\"u\",\"game_id\":\"g\"}"),
       {"a", "  ", "u", "g"}},
      // Unknown members at either level are skipped, whatever they hold.
      {"{\"version\":3,\"GameInfo\":" + game_info("\"version\":3,\"x\":{\"y\":[null,{\"z\":1e999}]},") +
           ",\"more\":[]}",
       {"Game.exe", std::nullopt, "u", "g"}},
      // ... even strings that could not be decoded, in values and in member names.
      {"{\"note\":\"\\ud800\",\"\\udc00\\ud800\":1,\"GameInfo\":" + game_info("\"x\":[\"\\udc00\",{\"\\ud800\":1}],") + "}",
       {"Game.exe", std::nullopt, "u", "g"}},
      // Member names are matched after unescaping.
      {"{\"Game\\u0049nfo\":{\"start\\u005fpath\":\"\\ud83d\\ude00\",\"game_url\":\"u\",\"game_id\":\"g\"}}",
       {"\xF0\x9F\x98\x80", std::nullopt, "u", "g"}},
      // Records written as arrays of their values in declaration order.
      {"[[\"a\",null,\"u\",\"g\"]]", {"a", std::nullopt, "u", "g"}},
      {config_with("[\"a\", \"bg.png\", \"u\", \"g\"]"), {"a", "bg.png", "u", "g"}},
      {"[" + game_info() + "]", {"Game.exe", std::nullopt, "u", "g"}},
  };
  for (const Accepted& c : cases) {
    auto info = parse_config(c.text, kFile);
    // Must stop the test on a refusal, since the lines below read through info.
    ASSERT_TRUE(info) << c.text << "\n" << info.error().text();
    EXPECT_EQ(info->start_path, c.expected.start_path) << c.text;
    EXPECT_EQ(info->background, c.expected.background) << c.text;
    EXPECT_EQ(info->game_url, c.expected.game_url) << c.text;
    EXPECT_EQ(info->game_id, c.expected.game_id) << c.text;
  }
}

// The description leaves out kParseFailed, which the test puts in front of it.
struct Refused {
  std::string text;
  std::string description;  // the reader's part of the parse message
};

// Two ways of counting meet in this table. Syntax faults such as trailing characters or a trailing
// comma point at the offending character itself. Type, duplicate and missing-field faults give the
// number of characters read so far on the line.
TEST(ParseConfigTest, ReportsParseFaultsWithThePosition) {
  // Wrapped by config_with it makes 12 + 54 + 1 = 67 characters, so an extra brace is reported at
  // column 68, and an x after a space at column 69.
  const std::string g = game_info();
  const Refused cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF" + config_with(g), "expected value at line 1 column 1"},
      {"config", "expected value at line 1 column 1"},
      {"{\"GameInfo\":{\"start_path\":\"a\"", "EOF while parsing an object at line 1 column 29"},
      {config_with(g) + " x", "trailing characters at line 1 column 69"},
      {config_with(g) + "}", "trailing characters at line 1 column 68"},
      // Missing fields: reported after the record's closing brace, the first in declaration order.
      {"{}", "missing field `GameInfo` at line 1 column 2"},
      {"{\"gameinfo\":" + g + "}", "missing field `GameInfo` at line 1 column 67"},
      // A name with a lone surrogate in it matches no member, however close it comes.
      {"{\"Game\\ud800Info\":" + g + "}", "missing field `GameInfo` at line 1 column 73"},
      {config_with("{\"game_id\":\"g\"}"), "missing field `start_path` at line 1 column 27"},
      {config_with("{\"start_path\":\"a\",\"game_id\":\"g\"}"), "missing field `game_url` at line 1 column 44"},
      {config_with("{\"start_path\":\"a\",\"game_url\":\"u\"}"), "missing field `game_id` at line 1 column 45"},
      {config_with("{\"Start_path\":\"a\",\"game_url\":\"u\",\"game_id\":\"g\"}"),
       "missing field `start_path` at line 1 column 59"},
      // Duplicates: reported where the ':' after the repeated name stands, even for equal values.
      {"{\"GameInfo\":" + g + ",\"GameInfo\":" + g + "}", "duplicate field `GameInfo` at line 1 column 77"},
      {config_with("{\"start_path\":\"a\" , \"start_path\" : \"b\"}"),
       "duplicate field `start_path` at line 1 column 45"},
      {config_with("{\"background\":null,\"background\":null}"), "duplicate field `background` at line 1 column 43"},
      {config_with("{\"game_url\":\"u\",\"game_url\":\"u\"}"), "duplicate field `game_url` at line 1 column 38"},
      {config_with("{\"game_id\":\"g\",\"game_id\":\"g\"}"), "duplicate field `game_id` at line 1 column 36"},
      // Wrong types: after a scalar, or at the bracket that was found instead of a string.
      {config_with("{\"start_path\": 5}"), "invalid type: integer `5`, expected a string at line 1 column 28"},
      {config_with("{\"start_path\":-1.5e3}"),
       "invalid type: floating point `-1500.0`, expected a string at line 1 column 32"},
      {config_with("{\"background\":5}"), "invalid type: integer `5`, expected a string at line 1 column 27"},
      {config_with("{\"background\":[]}"), "invalid type: sequence, expected a string at line 1 column 26"},
      {config_with("{\"game_url\":true}"), "invalid type: boolean `true`, expected a string at line 1 column 28"},
      {config_with("{\"game_id\":{}}"), "invalid type: map, expected a string at line 1 column 23"},
      {config_with("{\"game_id\":null}"), "invalid type: null, expected a string at line 1 column 27"},
      {config_with("\"x\""), "invalid type: string \"x\", expected struct GameInfo at line 1 column 15"},
      {config_with("null"), "invalid type: null, expected struct GameInfo at line 1 column 16"},
      {"5", "invalid type: integer `5`, expected struct ConfigFile at line 1 column 1"},
      // Array forms: too few values (after the ']'), too many, a trailing comma.
      {"[]", "invalid length 0, expected struct ConfigFile with 1 element at line 1 column 2"},
      {"[[\"a\", null, \"u\"]]", "invalid length 3, expected struct GameInfo with 4 elements at line 1 column 17"},
      {"[[\"a\",null,\"u\",\"g\",\"x\"]]", "trailing characters at line 1 column 20"},
      {"[[\"a\",null,\"u\",\"g\",]]", "trailing comma at line 1 column 20"},
      {"[" + g + "," + g + "]", "trailing characters at line 1 column 57"},
      {"[[\"a\",5]]", "invalid type: integer `5`, expected a string at line 1 column 7"},
      // Faults inside values keep the reader's own position, also on later lines.
      {"{\n  \"GameInfo\": {\n    \"start_path\": 5\n  }\n}", "invalid type: integer `5`, expected a string at line 3 column 19"},
      {"{\"GameInfo\":{\"start_path\":\"a\nb\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {config_with("{\"x\":[1,]}"), "trailing comma at line 1 column 21"},
      {config_with("{\"start_path\":\"\\ud800\"}"), "unexpected end of hex escape at line 1 column 34"},
  };
  for (const Refused& c : cases) {
    auto info = parse_config(c.text, kFile);
    ASSERT_FALSE(info) << c.text;
    EXPECT_EQ(info.error().text(), std::string(kParseFailed) + c.description) << c.text;
    // A chain of one means the whole message is a single error, with no cause beneath it.
    EXPECT_EQ(info.error().chain().size(), 1u) << c.text;
  }
}

TEST(ParseConfigTest, CountsTheRecordsTowardsTheNestingLimit) {
  // Opens and closes the given number of arrays, the innermost one empty.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // ConfigFile and GameInfo are two levels, so a skipped member inside GameInfo may nest 126 deep.
  EXPECT_TRUE(parse_config(config_with(game_info("\"x\":" + nested(126) + ",")), kFile));
  // The 127 brackets start after 12 + 5 = 17 characters, so the one that goes too deep stands at
  // column 17 + 127 = 144.
  auto too_deep = parse_config(config_with(game_info("\"x\":" + nested(127) + ",")), kFile);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), std::string(kParseFailed) + "recursion limit exceeded at line 1 column 144");

  // Beside GameInfo only the outer record counts, so one more level fits: 1 + 127 makes the same
  // 128 levels as 2 + 126 above.
  EXPECT_TRUE(parse_config("{\"x\":" + nested(127) + ",\"GameInfo\":" + game_info() + "}", kFile));
  // Here 5 characters come before the brackets, and the 128th stands at column 133.
  auto top_too_deep = parse_config("{\"x\":" + nested(128) + ",\"GameInfo\":" + game_info() + "}", kFile);
  ASSERT_FALSE(top_too_deep);
  EXPECT_EQ(top_too_deep.error().text(), std::string(kParseFailed) + "recursion limit exceeded at line 1 column 133");
}

// The required values are checked in the order start_path, game_url, game_id, and only the first
// blank one is reported. Blank covers white space beyond ASCII, too.
TEST(ParseConfigTest, ReportsTheFirstBlankRequiredValue) {
  // The values go into the JSON text unescaped, so their backslash sequences are decoded by the
  // parser before the blank check sees them.
  const struct {
    std::string_view start_path, game_url, game_id, message;
  } cases[] = {
      {"", "", "", "下载器配置缺少 GameInfo.start_path"},
      {" \\t\\r\\n", "u", "g", "下载器配置缺少 GameInfo.start_path"},
      {"a", "", "", "下载器配置缺少 GameInfo.game_url"},
      {"a", "u", "   ", "下载器配置缺少 GameInfo.game_id"},
      {"a", "u", "\\u3000", "下载器配置缺少 GameInfo.game_id"},  // ideographic space
  };
  for (const auto& c : cases) {
    const std::string text = "{\"GameInfo\":{\"start_path\":\"" + std::string(c.start_path) + "\",\"game_url\":\"" +
                             std::string(c.game_url) + "\",\"game_id\":\"" + std::string(c.game_id) + "\"}}";
    auto info = parse_config(text, kFile);
    ASSERT_FALSE(info) << text;
    EXPECT_EQ(info.error().text(), c.message) << text;
    EXPECT_EQ(info.error().chain().size(), 1u) << text;
  }
}

}  // namespace
}  // namespace kavrel

namespace kavrel {
namespace {

TEST(ParseConfigTest, ThePackageKeyIsOptionalAndMustParse) {
  const PackageKey key{test::generator()};
  const std::string text = format_package_key(key);
  PackageKey off_curve = key;
  off_curve.point[63] ^= 1;
  const auto with_key = [](std::string_view value) {
    return config_with(game_info("\"package_key\":" + std::string(value) + ","));
  };
  const struct {
    std::string config;
    std::optional<PackageKey> key;
  } accepted[] = {
      {config_with(game_info()), std::nullopt},
      {with_key("null"), std::nullopt},
      {with_key("\"" + text + "\""), key},
  };
  for (const auto& c : accepted) {
    auto info = parse_config(c.config, kFile);
    ASSERT_TRUE(info) << c.config << "\n" << info.error().text();
    EXPECT_EQ(info->package_key, c.key) << c.config;
  }
  const std::string key_failed = "解析下载器配置失败：C:\\x\\config/config.json: GameInfo.package_key 不是有效的发布者公钥: ";
  const struct {
    std::string config;
    std::string error;
  } refused[] = {
      {with_key("\"\""), key_failed + "缺少 kavrel-key-v1:ecdsa-p256: 前缀"},
      {with_key("\"" + text.substr(0, text.size() - 4) + "\""), key_failed + "公钥长度为 90 字节，应为 91 字节"},
      {with_key("\"" + text + " \""), key_failed + "base64 编码无效"},
      {with_key("\"" + format_package_key(off_curve) + "\""), key_failed + "公钥的点不在 P-256 曲线上"},
      {with_key("5"), std::string(kParseFailed) + "invalid type: integer `5`, expected a string at line 1 column 28"},
      {config_with(game_info("\"package_key\":null,\"package_key\":null,")),
       std::string(kParseFailed) + "duplicate field `package_key` at line 1 column 45"},
  };
  for (const auto& c : refused) {
    auto info = parse_config(c.config, kFile);
    ASSERT_FALSE(info) << c.config;
    EXPECT_EQ(info.error().text(), c.error) << c.config;
  }
}

}  // namespace
}  // namespace kavrel
