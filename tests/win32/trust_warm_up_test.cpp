// The warm-up of the system's certificate trust: started for https URLs only, and under Wine it
// really builds the root store and a chain from it (a wrong flag or call would leave the first
// handshake to do it all, silently).
#include "downloader/network/trust_warm_up_win32.h"

#include <gtest/gtest.h>

#include <utility>

namespace kavrel {
namespace {

TEST(TrustWarmUpTest, RunsForHttpsUrlsOnlyAndBuildsAChain) {
  const struct {
    const char* url;
    bool warmed;
  } cases[] = {
      {"https://localhost:8443/GameSetup.zip", true},
      {"HTTPS://example.test/GameSetup.zip", true},
      {"http://127.0.0.1:8080/GameSetup.zip", false},
      {"ftp://example.test/GameSetup.zip", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    TrustWarmUp warm_up = TrustWarmUp::start_for(c.url);
    EXPECT_EQ(warm_up.wait(), c.warmed) << c.url;
    EXPECT_EQ(warm_up.wait(), c.warmed) << c.url << " (asked again)";
  }
}

TEST(TrustWarmUpTest, MovedBeforeItEnds) {
  TrustWarmUp first = TrustWarmUp::start_for("https://localhost/GameSetup.zip");
  TrustWarmUp moved(std::move(first));
  EXPECT_TRUE(moved.wait());
}

}  // namespace
}  // namespace kavrel
