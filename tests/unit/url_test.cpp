#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloader/network/url.h"
#include "support/json_reader.h"

namespace kavrel {
namespace {

// The web-platform-tests URL data, kept beside the repository (see its SOURCE.md).
const std::string kTestDataPath = std::string(KAVREL_SOURCE_DIR) + "/../shared/testdata/url/urltestdata.json";

struct UrlCase {
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  // Expected attribute values by name ("href", "origin", "protocol", ...), as the data gives them.
  std::vector<std::pair<std::string, std::string>> expected;
};

// The data holds unpaired surrogates ("\uD800"), which a browser turns into U+FFFD before
// parsing; our JSON reader refuses them, so they are rewritten as "\uFFFD" first.
std::string replace_lone_surrogate_escapes(std::string_view json) {
  const auto hex4 = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const char c = json[k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  };
  const auto is_lead = [](std::optional<unsigned> v) { return v && *v >= 0xD800 && *v <= 0xDBFF; };
  const auto is_trail = [](std::optional<unsigned> v) { return v && *v >= 0xDC00 && *v <= 0xDFFF; };
  std::string out;
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i++];
      continue;
    }
    const auto unit = hex4(i);
    if (is_lead(unit) && is_trail(hex4(i + 6))) {
      out.append(json.substr(i, 12));
      i += 12;
    } else if (is_lead(unit) || is_trail(unit)) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.append(json.substr(i, 2));  // any other escape, "\\" included, as it stands
      i += 2;
    }
  }
  return out;
}

Result<UrlCase> read_case(JsonReader& reader) {
  UrlCase c;
  if (Status s = reader.begin_object(); !s) return s.error();
  for (;;) {
    auto name = reader.next_member();
    if (!name) return name.error();
    if (!*name) break;
    if (Status s = reader.member_colon(); !s) return s.error();
    const std::string& key = **name;
    if (key == "base") {
      auto base = reader.read_optional_string("a base");
      if (!base) return base.error();
      c.base = *base;
    } else if (key == "failure") {
      auto next = reader.peek_value();
      if (!next) return next.error();
      c.failure = *next == 't';
      if (Status s = reader.skip_value(); !s) return s.error();
    } else if (key == "input" || key == "href" || key == "origin" || key == "protocol" || key == "username" ||
               key == "password" || key == "host" || key == "hostname" || key == "port" || key == "pathname" ||
               key == "search" || key == "hash") {
      auto value = reader.read_string("a string");
      if (!value) return value.error();
      if (key == "input") {
        c.input = *value;
      } else {
        c.expected.emplace_back(key, *value);
      }
    } else {
      if (Status s = reader.skip_value(); !s) return s.error();  // searchParams, inputCanBeRelative
    }
  }
  if (Status s = reader.end_object(); !s) return s.error();
  return c;
}

// Every case of the data, comments skipped; nothing when the file is absent.
std::optional<Result<std::vector<UrlCase>>> load_cases() {
  std::ifstream file(kTestDataPath, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  const std::string json = replace_lone_surrogate_escapes(text.str());
  JsonReader reader(json);
  std::vector<UrlCase> cases;
  const auto fail = [](Error e) { return std::optional<Result<std::vector<UrlCase>>>(std::move(e)); };
  if (auto c = reader.peek_value(); !c) return fail(c.error());
  if (Status s = reader.begin_array(); !s) return fail(s.error());
  for (;;) {
    auto more = reader.next_element();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (reader.peek() == '"') {
      if (Status s = reader.skip_value(); !s) return fail(s.error());
      continue;
    }
    auto c = read_case(reader);
    if (!c) return fail(c.error());
    cases.push_back(std::move(*c));
  }
  if (Status s = reader.end_array(); !s) return fail(s.error());
  return std::optional<Result<std::vector<UrlCase>>>(std::move(cases));
}

// The attribute of the URL API the data names.
std::string attribute(const Url& url, std::string_view name) {
  const std::string port = url.port() ? std::to_string(*url.port()) : "";
  if (name == "href") return url.href();
  if (name == "origin") return url.origin();
  if (name == "protocol") return std::string(url.scheme()) + ":";
  if (name == "username") return std::string(url.username());
  if (name == "password") return std::string(url.password());
  if (name == "host") return std::string(url.host()) + (port.empty() ? "" : ":" + port);
  if (name == "hostname") return std::string(url.host());
  if (name == "port") return port;
  if (name == "pathname") return std::string(url.pathname());
  if (name == "search") return std::string(url.search());
  if (name == "hash") return std::string(url.hash());
  return "<unknown attribute>";
}

// Cases whose host needs IDNA mapping beyond ASCII (UTS #46 mapping of non-ASCII code points, or
// the validity of the code points a Punycode label decodes to). Without a DomainToAscii the parser
// refuses every non-ASCII domain and accepts any well-formed "xn--" label, so these come out wrong.
struct Exception {
  std::string_view input;
  std::optional<std::string_view> base;
  std::string_view reason;
};
const std::vector<Exception> kIdnaExceptions = {
    {"http://GOO\u200B\u2060\uFEFFgoo.com", "http://other.com/", "UTS #46 maps U+200B, U+2060, U+FEFF to nothing"},
    {"http://www.foo\u3002bar.com", "http://other.com/", "UTS #46 maps U+3002 to a full stop"},
    {"http://\uFF27\uFF4F.com", "http://other.com/", "UTS #46 maps fullwidth letters to ASCII"},
    {"http://\u4F60\u597D\u4F60\u597D", "http://other.com/", "Punycode of a non-ASCII label"},
    {"https://fa\u00DF.ExAmPlE/", "about:blank", "Punycode of a non-ASCII label (nontransitional \u00DF)"},
    {"http://\uFF10\uFF38\uFF43\uFF10\uFF0E\uFF10\uFF12\uFF15\uFF10\uFF0E\uFF10\uFF11", "http://other.com/",
     "UTS #46 maps fullwidth digits and U+FF0E to ASCII (then an IPv4 address)"},
    {"ftp://%e2%98%83", "about:blank", "Punycode of a non-ASCII label (U+2603, percent-encoded)"},
    {"https://%e2%98%83", "about:blank", "Punycode of a non-ASCII label (U+2603, percent-encoded)"},
    // "pokxncvks" decodes to circled numbers (U+3253 ...), which UTS #46 maps: not valid in a label.
    {"http://a.b.c.xn--pokxncvks", "about:blank", "validity of the code points a Punycode label decodes to"},
    {"http://10.0.0.xn--pokxncvks", "about:blank", "validity of the code points a Punycode label decodes to"},
    {"http://a.b.c.XN--pokxncvks", "about:blank", "validity of the code points a Punycode label decodes to"},
    {"http://a.b.c.Xn--pokxncvks", "about:blank", "validity of the code points a Punycode label decodes to"},
    {"http://10.0.0.XN--pokxncvks", "about:blank", "validity of the code points a Punycode label decodes to"},
    {"http://10.0.0.xN--pokxncvks", "about:blank", "validity of the code points a Punycode label decodes to"},
};

bool is_exception(const UrlCase& c) {
  for (const Exception& e : kIdnaExceptions) {
    if (e.input == c.input && e.base == c.base) return true;
  }
  return false;
}

TEST(UrlTest, WebPlatformTestData) {
  auto loaded = load_cases();
  if (!loaded) GTEST_SKIP() << "the URL test data is absent: " << kTestDataPath;
  ASSERT_TRUE(*loaded) << loaded->error().text();
  const std::vector<UrlCase>& cases = **loaded;
  ASSERT_GT(cases.size(), 500u);

  std::size_t checked = 0;
  std::set<std::pair<std::string, std::optional<std::string>>> excepted_seen;
  for (const UrlCase& c : cases) {
    if (is_exception(c)) {
      excepted_seen.emplace(c.input, c.base);
      continue;
    }
    SCOPED_TRACE("input \"" + c.input + "\" base " + (c.base ? "\"" + *c.base + "\"" : "null"));
    std::optional<Url> base;
    if (c.base) {
      base = parse_url(*c.base);
      if (!base) {
        // A base that does not parse makes the whole construction fail.
        EXPECT_TRUE(c.failure) << "the base does not parse";
        ++checked;
        continue;
      }
    }
    const auto url = parse_url(c.input, base ? &*base : nullptr);
    ++checked;
    if (c.failure) {
      EXPECT_FALSE(url) << "parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "did not parse";
      continue;
    }
    for (const auto& [name, value] : c.expected) EXPECT_EQ(attribute(*url, name), value) << name;

    // The serialization parses again to itself.
    const auto again = parse_url(url->href());
    EXPECT_EQ(again ? again->href() : "<failure>", url->href());
  }
  // Every listed exception is in the data (a stale entry would hide nothing but mislead).
  EXPECT_EQ(excepted_seen.size(), kIdnaExceptions.size());
  EXPECT_GT(checked, 500u);
}

// A stand-in for the system's IDNA mapping: it records what it was asked and answers from a table.
struct FakeIdna {
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, std::optional<std::string>>> answers;

  DomainToAscii function() {
    return [this](std::string_view domain) -> std::optional<std::string> {
      asked.emplace_back(domain);
      for (const auto& [in, out] : answers) {
        if (in == domain) return out;
      }
      return std::nullopt;
    };
  }
};

TEST(UrlTest, NonAsciiDomainsGoThroughTheMapping) {
  FakeIdna idna;
  idna.answers = {
      {"b\xC3\xBC" "cher.example", "XN--BCHER-KVA.example"},
      {"\xEF\xBC\x91.2.3.4", "1.2.3.4"},        // a fullwidth digit: the answer is an IPv4 address
      {"\xEF\xBC\x90x10", "0x10"},              // ... and the hex form of one
      {"bad\xE2\x80\x8B.example", "a b"},       // an answer with a forbidden code point
      {"empty\xC3\xA9", ""},                    // an empty answer
      {"wide\xC3\xA9", "w\xC3\xA9"},            // an answer that is not ASCII
  };
  const DomainToAscii to_ascii = idna.function();
  struct Case {
    std::string_view input;
    std::optional<std::string_view> href;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://b\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/"},
           {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/"},  // decoded first
           {"http://\xEF\xBC\x91.2.3.4/", "http://1.2.3.4/"},
           {"http://\xEF\xBC\x90x10/", "http://0.0.0.16/"},
           {"http://bad\xE2\x80\x8B.example/", std::nullopt},
           {"http://empty\xC3\xA9/", std::nullopt},
           {"http://wide\xC3\xA9/", std::nullopt},
           {"http://unknown\xC3\xA9/", std::nullopt},
           {"http://%FF.example/", std::nullopt},  // not UTF-8 once decoded: never asked
       }) {
    SCOPED_TRACE(std::string(c.input));
    const auto url = parse_url(c.input, nullptr, to_ascii);
    ASSERT_EQ(url.has_value(), c.href.has_value()) << (url ? url->href() : "failed");
    if (url) {
      EXPECT_EQ(url->href(), *c.href);
    }
  }
  EXPECT_EQ(idna.asked.size(), 8u);
  EXPECT_EQ(idna.asked[1], "b\xC3\xBC" "cher.example");

  // Non-special hosts are opaque: percent-encoded, never mapped.
  idna.asked.clear();
  const auto opaque = parse_url("sc://b\xC3\xBC" "cher/", nullptr, to_ascii);
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host(), "b%C3%BCcher");
  EXPECT_TRUE(idna.asked.empty());

  // Without a mapping a non-ASCII domain fails.
  EXPECT_FALSE(parse_url("http://b\xC3\xBC" "cher.example/"));
}

TEST(UrlTest, PunycodeLabelsAreCheckedAgainstTheMapping) {
  FakeIdna idna;
  idna.answers = {{"b\xC3\xBC" "cher", "xn--bcher-kva"}};
  const DomainToAscii to_ascii = idna.function();
  // Valid Punycode whose decoded label maps back to itself.
  const auto ok = parse_url("http://XN--BCHER-KVA.example/", nullptr, to_ascii);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host(), "xn--bcher-kva.example");
  ASSERT_EQ(idna.asked.size(), 1u);
  EXPECT_EQ(idna.asked[0], "b\xC3\xBC" "cher");
  // Decodes ("xn--ls8h" is U+1F4A9), but the mapping does not give the label back.
  EXPECT_FALSE(parse_url("http://xn--ls8h/", nullptr, to_ascii));
  // Without a mapping only the Punycode itself is checked.
  EXPECT_TRUE(parse_url("http://xn--ls8h/"));
  for (std::string_view bad : {"http://xn--/", "http://xn--abc-/", "http://xn--99999999999a/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(UrlTest, ComponentsAndRedirectResolution) {
  const auto base = parse_url("https://user:pw@example.com:8443/dir/file?q=1#frag");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->scheme(), "https");
  EXPECT_EQ(base->username(), "user");
  EXPECT_EQ(base->password(), "pw");
  EXPECT_EQ(base->host(), "example.com");
  EXPECT_EQ(base->port(), 8443);
  EXPECT_EQ(base->query(), "q=1");
  EXPECT_EQ(base->fragment(), "frag");
  EXPECT_EQ(base->href_without_fragment(), "https://user:pw@example.com:8443/dir/file?q=1");
  EXPECT_EQ(base->origin(), "https://example.com:8443");
  EXPECT_TRUE(base->is_special());

  struct Case {
    std::string_view location;
    std::string_view href;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/other", "https://user:pw@example.com:8443/other"},
           {"next?x", "https://user:pw@example.com:8443/dir/next?x"},
           {"../up", "https://user:pw@example.com:8443/up"},
           {"//cdn.example/pkg", "https://cdn.example/pkg"},
           {"http://mirror.example:80/a", "http://mirror.example/a"},
           {"?only", "https://user:pw@example.com:8443/dir/file?only"},
       }) {
    const auto url = parse_url(c.location, &*base);
    ASSERT_TRUE(url) << c.location;
    EXPECT_EQ(url->href(), c.href) << c.location;
  }

  // Null and empty query and fragment differ in the serialization, not in search and hash.
  const auto empty = parse_url("http://h/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->href(), "http://h/?#");
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->hash(), "");
  const auto none = parse_url("http://h/");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->query());
  EXPECT_FALSE(none->fragment());
  EXPECT_EQ(none->port(), std::nullopt);

  EXPECT_EQ(parse_url("mailto:a@b")->origin(), "null");
  EXPECT_FALSE(parse_url("mailto:a@b")->has_host());
  EXPECT_TRUE(parse_url("file:///C:/x")->has_host());
  EXPECT_EQ(parse_url("file:///C:/x")->host(), "");
}

}  // namespace
}  // namespace kavrel
