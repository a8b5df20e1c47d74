// The one table of the failure codes' names and texts: a row of its own for every code, and
// patterns that take the same values in both languages.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string_view>

#include "downloader/network/failure_code.h"

namespace kavrel {
namespace {

std::size_t placeholders(std::string_view pattern) {
  std::size_t count = 0;
  for (std::size_t at = pattern.find("{}"); at != std::string_view::npos; at = pattern.find("{}", at + 2)) ++count;
  return count;
}

TEST(FailureTextsTest, EveryCodeHasARowOfItsOwnWithAgreeingPatterns) {
  std::set<std::string_view> names;
  for (unsigned n = 0; n <= 0xFFFF; ++n) {
    const FailureTexts texts = failure_texts(static_cast<FailureCode>(n));
    if (texts.name == "Unknown") continue;
    SCOPED_TRACE(texts.name);
    EXPECT_TRUE(names.insert(texts.name).second) << "a second row named " << texts.name << " at " << n;
    EXPECT_EQ(texts.zh.empty(), texts.en.empty());
    EXPECT_EQ(placeholders(texts.zh), placeholders(texts.en));
    EXPECT_FALSE(texts.gives_up && texts.zh.empty());
  }
  EXPECT_TRUE(names.contains("HttpStatus") && names.contains("PackageUnsigned"));
}

}  // namespace
}  // namespace kavrel
