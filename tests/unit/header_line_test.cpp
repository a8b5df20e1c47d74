#include "downloader/network/header_line.h"

#include <gtest/gtest.h>

namespace kavrel {
namespace {

TEST(HeaderLineTest, NamesValuesAndBytesBeyondAscii) {
  const struct {
    std::string line;
    std::vector<std::pair<std::string, std::string>> items;
  } cases[] = {
      {"ETag: \"v1\"", {{"ETag", "\"v1\""}}},
      {"Content-Length:\t 12 \t", {{"Content-Length", "12"}}},
      {"Location: /游戏 包/GameSetup.zip", {{"Location", "/游戏 包/GameSetup.zip"}}},
      // Bytes that are not UTF-8 are read as U+FFFD, as the URL Standard reads them.
      {"Location: /\xE6\xB8/\xFF", {{"Location", "/\xEF\xBF\xBD/\xEF\xBF\xBD"}}},
      {"X-Empty:", {{"X-Empty", ""}}},
      {": no name", {}},
      {"no colon", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    HttpHeaders headers;
    add_header_line(headers, c.line);
    EXPECT_EQ(headers.items(), c.items);
  }
}

}  // namespace
}  // namespace kavrel
