// Hosts that need IDNA beyond ASCII, mapped by the system's IdnToAscii.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "downloader/network/idna.h"
#include "downloader/network/url.h"

namespace kavrel {
namespace {

std::string parse_with_system(std::string_view input) {
  const auto url = parse_url(input, nullptr, system_domain_to_ascii);
  return url ? url->href() : "<failure>";
}

TEST(UrlIdnaTest, SystemMappingGivesTheStandardsAsciiHosts) {
  struct Case {
    std::string_view input;
    std::string_view href;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://b\u00FCcher.example/", "http://xn--bcher-kva.example/"},
           {"http://B\u00DCCHER.example/", "http://xn--bcher-kva.example/"},
           {"http://\u4F60\u597D\u4F60\u597D", "http://xn--6qqa088eba/"},
           {"https://%e2%98%83", "https://xn--n3h/"},  // percent-decoded before the mapping
           {"http://\uFF27\uFF4F.com", "http://go.com/"},
           {"http://www.foo\u3002bar.com", "http://www.foo.bar.com/"},
           {"http://GOO\u200B\u2060\uFEFFgoo.com", "http://googoo.com/"},
           // Mapped to ASCII digits first, then read as an IPv4 address.
           {"http://\uFF10\uFF38\uFF43\uFF10\uFF0E\uFF10\uFF12\uFF15\uFF10\uFF0E\uFF10\uFF11", "http://192.168.0.1/"},
           // U+3000 maps to a space, which no host may hold.
           {"http://GOO\u00A0\u3000goo.com", "<failure>"},
           // Valid Punycode, but of circled numbers that the mapping changes: not a valid label.
           {"http://a.b.c.xn--pokxncvks", "<failure>"},
           {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/"},
       }) {
    EXPECT_EQ(parse_with_system(c.input), c.href) << c.input;
  }
}

// Where the system's IDNA version is older than the URL Standard's (UTS #46, nontransitional).
TEST(UrlIdnaTest, SystemMappingDifferences) {
  // The standard keeps U+00DF ("xn--fa-hia"), as Windows 8 and later do; Wine's IdnToAscii
  // follows IDNA 2003 and maps it to "ss".
  const std::string sharp_s = parse_with_system("https://fa\u00DF.ExAmPlE/");
  EXPECT_TRUE(sharp_s == "https://xn--fa-hia.example/" || sharp_s == "https://fass.example/") << sharp_s;
  // Not checked: a label that begins with a combining mark ("\u0300a") is invalid by the standard,
  // but Wine's IdnToAscii accepts it ("xn--a-ubb").
}

TEST(UrlIdnaTest, RefusedInputs) {
  EXPECT_EQ(system_domain_to_ascii(""), std::nullopt);
  EXPECT_EQ(system_domain_to_ascii("b\xFF" "cher"), std::nullopt);  // not UTF-8
  EXPECT_EQ(system_domain_to_ascii("b\u00FCcher"), "xn--bcher-kva");
}

}  // namespace
}  // namespace kavrel
