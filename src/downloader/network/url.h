// URLs as the WHATWG URL Standard defines them: the basic URL parser (no state override), the
// serializer and the origin. Hosts are handled for ASCII; a domain with other code points goes to
// the caller's DomainToAscii (the Windows build passes one built on IdnToAscii).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/network/url_domain_to_ascii.h"

namespace kavrel {

namespace url_detail {
struct Record;
}

class Url {
 public:
  const std::string& href() const { return href_; }  // the serialization
  std::string_view scheme() const { return part(scheme_); }  // without ':'
  std::string_view username() const { return part(username_); }
  std::string_view password() const { return part(password_); }
  std::string_view host() const { return part(host_); }  // serialized host ("" when null)
  bool has_host() const { return has_host_; }
  std::optional<std::uint16_t> port() const { return port_; }  // null when default/absent
  // The path serialization: the opaque path, or "/" before each segment.
  std::string_view pathname() const { return part(path_); }
  // "?" and the query, "" when the query is null or empty; likewise "#" and the fragment.
  std::string_view search() const { return query_.end - query_.begin > 1 ? part(query_) : std::string_view(); }
  std::string_view hash() const { return fragment_.end - fragment_.begin > 1 ? part(fragment_) : std::string_view(); }
  // The query and fragment themselves, null when absent (the empty query of "x:?" is not null).
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  bool has_opaque_path() const { return opaque_path_; }
  // The serialization without the fragment: what an HTTP request names.
  std::string_view href_without_fragment() const;

  std::string origin() const;  // ASCII serialization; "null" for an opaque origin
  bool is_special() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend struct url_detail::Record;
  Url() = default;  // made only by the parser

  // A component as a range of href_; `begin == end` is empty. For the query and the fragment the
  // range includes the leading '?' or '#', and an absent one is empty.
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::string_view part(Span s) const { return std::string_view(href_).substr(s.begin, s.end - s.begin); }

  std::string href_;
  Span scheme_, username_, password_, host_, path_, query_, fragment_;
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
  bool opaque_path_ = false;
};

// Parses `input` (UTF-8) against an optional base. Nothing on failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr,
                             const DomainToAscii& to_ascii = {});

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21),
// nothing for "file" and every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace kavrel
