// The URL parser over arbitrary bytes: no crash or leak, and what it accepts serializes to a URL
// that parses again to the same serialization. An input with a line feed is "base\ninput".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/network/url.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void check_url(const kavrel::Url& url) {
  const auto again = kavrel::parse_url(url.href());
  check(again.has_value() && again->href() == url.href());
  // ... and to the same URL, not another that happens to serialize alike.
  check(again->scheme() == url.scheme() && again->username() == url.username() &&
        again->password() == url.password() && again->has_host() == url.has_host() && again->host() == url.host() &&
        again->port() == url.port() && again->has_opaque_path() == url.has_opaque_path() &&
        again->pathname() == url.pathname() && again->query() == url.query() && again->fragment() == url.fragment());
  check(url.href().substr(0, url.scheme().size() + 1) == std::string(url.scheme()) + ":");
  (void)url.origin();

  // As a base: its components come back out of the serialization.
  const auto with_fragment = kavrel::parse_url("#f", &url);
  check(with_fragment.has_value() && with_fragment->href() == std::string(url.href_without_fragment()) + "#f");
  if (!url.has_opaque_path()) {
    const auto same = kavrel::parse_url("", &url);
    check(same.has_value() && same->href() == url.href_without_fragment());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) {
    if (const auto url = kavrel::parse_url(text)) check_url(*url);
    return 0;
  }
  const auto base = kavrel::parse_url(text.substr(0, newline));
  if (base) check_url(*base);
  if (const auto url = kavrel::parse_url(text.substr(newline + 1), base ? &*base : nullptr)) check_url(*url);
  return 0;
}
