// The basic URL parser as a state machine over code points, one state per state of the URL
// Standard and with its names, so each step can be read beside the standard's text.
#include "downloader/network/url.h"

#include <cstddef>
#include <vector>

#include "downloader/network/url_host.h"
#include "downloader/network/url_percent.h"
#include "support/utf16.h"

namespace kavrel {

namespace url_detail {

// A URL as the parser builds it: the standard's URL record.
struct Record {
  // Lower case and without ':'. While it is still empty, is_special() is false, so a state that
  // tests for specialness must have set it first.
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string opaque;             // the path, when opaque_path
  std::vector<std::string> path;  // the path segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // "file" is named separately because it is special but has no default port.
  bool is_special() const { return scheme == "file" || default_port(scheme).has_value(); }

  static Record of(const Url& url);
  Url serialize() const;
};

// Takes a parsed URL apart again so that it can serve as a base. The fragment comes along too,
// though no parser state copies a base's fragment.
Record Record::of(const Url& url) {
  Record r;
  r.scheme = url.scheme();
  r.username = url.username();
  r.password = url.password();
  if (url.has_host()) r.host = std::string(url.host());
  r.port = url.port();
  r.opaque_path = url.has_opaque_path();
  const std::string_view path = url.pathname();
  if (r.opaque_path) {
    r.opaque = path;
  } else if (!path.empty()) {
    // "/a/b" holds the segments "a" and "b"; "/" one empty segment.
    std::size_t start = 1;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      // On the last segment `slash` is npos and the count is huge, which substr cuts at the end of
      // the path. For "/a/" the last round starts at the end and adds the empty segment that keeps
      // the trailing slash.
      r.path.emplace_back(path.substr(start, slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (auto q = url.query()) r.query = std::string(*q);
  if (auto f = url.fragment()) r.fragment = std::string(*f);
  return r;
}

// Writes href_ from left to right and notes each component's offsets as it goes, so the order of
// the statements is the order of the text. Offsets, unlike views, stay valid when the string grows
// or the Url is moved.
Url Record::serialize() const {
  Url url;
  std::string& out = url.href_;
  const auto append = [&out](Url::Span& span, std::string_view text) {
    span.begin = out.size();
    out += text;
    span.end = out.size();
  };
  append(url.scheme_, scheme);
  out += ':';
  if (host) {
    out += "//";
    append(url.username_, username);
    if (!password.empty()) {
      out += ':';
      append(url.password_, password);
    } else {
      // An empty span at the current end, so that password() gives "" and no ':' is written:
      // "u@h", not "u:@h".
      url.password_ = {out.size(), out.size()};
    }
    if (!username.empty() || !password.empty()) out += '@';
    append(url.host_, *host);
    if (port) out += ':' + std::to_string(*port);
  } else {
    url.username_ = url.password_ = url.host_ = {out.size(), out.size()};
    // Without the "/." a path starting with an empty segment would read as a host.
    if (!opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  }
  // Taken after a possible "/.", which is therefore in href() but not in pathname(). Record::of
  // relies on that: it would otherwise read an extra "." segment.
  url.path_.begin = out.size();
  if (opaque_path) {
    out += opaque;
  } else {
    for (const std::string& segment : path) {
      out += '/';
      out += segment;
    }
  }
  url.path_.end = out.size();
  // Equal ends mean absent. The fragment's span is set again after the query, since href_ may have
  // grown by then.
  url.query_ = url.fragment_ = {out.size(), out.size()};
  // The '?' goes inside the span, so a present but empty query has length 1 and stays distinct
  // from an absent one. The '#' of the fragment works the same way.
  if (query) append(url.query_, "?" + *query);
  url.fragment_ = {out.size(), out.size()};
  if (fragment) append(url.fragment_, "#" + *fragment);
  url.port_ = port;
  url.has_host_ = host.has_value();
  url.opaque_path_ = opaque_path;
  return url;
}

}  // namespace url_detail

namespace {

using url_detail::EncodeSet;
using url_detail::Record;

// Lies beyond the last code point, 0x10FFFF, so it can't be mistaken for input.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
// Folds ASCII letters only; any other code point, kEof included, passes through unchanged.
char32_t to_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

std::string utf8(std::u32string_view code_points) {
  std::string out;
  for (const char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

// Only `s` is folded, so `lower` must be given in lower case.
bool equals_ignoring_case(std::u32string_view s, std::u32string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (to_lower(s[i]) != lower[i]) return false;
  }
  return true;
}

// A dot may also be written "%2e" or "%2E", so an encoded dot segment is resolved just as a plain
// one is.
bool is_single_dot(std::u32string_view s) { return s == U"." || equals_ignoring_case(s, U"%2e"); }

bool is_double_dot(std::u32string_view s) {
  return s == U".." || equals_ignoring_case(s, U".%2e") || equals_ignoring_case(s, U"%2e.") ||
         equals_ignoring_case(s, U"%2e%2e");
}

// Accepts "C|" as well as "C:"; path() turns the '|' into ':' when it stores the segment.
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// The letter must be a whole segment: "C:/x" and "C|" match, "C:x" doesn't.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

void shorten_path(Record& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The input with leading and trailing C0 controls and spaces removed, then every tab and newline,
// decoded into code points (invalid UTF-8 becoming U+FFFD).
std::u32string prepare_input(std::string_view input) {
  // Without the cast, a UTF-8 byte of 0x80 or more would be negative where char is signed, and
  // would be trimmed as if it were a control.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::u32string out;
  // The loop has no increment of its own: next_code_point moves `i` past the bytes it has read.
  for (std::size_t i = 0; i < input.size();) {
    const char32_t cp = next_code_point(input, i);
    if (cp != '\t' && cp != '\n' && cp != '\r') out += cp;
  }
  return out;
}

// Each state is handled by the Parser method of the matching name, which step() selects.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Parses one input once: run() hands the code point at p_ to the current state's method, which
// fills url_, may collect text in buffer_ and chooses the next state. Methods look ahead or read
// again by moving p_, always allowing for the loop's own ++p_. A state that uses buffer_ empties
// it before moving on, except where file_host() hands a drive letter to path().
class Parser {
 public:
  Parser(std::string_view input, const Record* base, const DomainToAscii& to_ascii)
      : in_(prepare_input(input)), base_(base), to_ascii_(to_ascii) {}

  std::optional<Record> run();

 private:
  // One step of the state machine for the code point at p_; false on failure.
  bool step(char32_t c);

  // The states, each for the code point `c` at p_; false on failure.
  bool scheme_start(char32_t c);
  bool scheme(char32_t c);
  bool no_scheme(char32_t c);
  bool special_relative_or_authority(char32_t c);
  bool path_or_authority(char32_t c);
  bool relative(char32_t c);
  bool relative_slash(char32_t c);
  bool special_authority_slashes(char32_t c);
  bool special_authority_ignore_slashes(char32_t c);
  bool authority(char32_t c);
  bool host(char32_t c);
  bool port(char32_t c);
  bool file(char32_t c);
  bool file_slash(char32_t c);
  bool file_host(char32_t c);
  bool path_start(char32_t c);
  bool path(char32_t c);
  bool opaque_path(char32_t c);
  bool query(char32_t c);
  bool fragment(char32_t c);

  // Any position outside the input, before or after, reads as kEof, so lookahead needs no bounds
  // check.
  char32_t at(std::ptrdiff_t k) const {
    return k >= 0 && static_cast<std::size_t>(k) < in_.size() ? in_[static_cast<std::size_t>(k)] : kEof;
  }
  // The code points after the current one.
  std::u32string_view remaining() const {
    // At the end of input p_ equals the size and this is one past it, which the comparison turns
    // into an empty view.
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < in_.size() ? std::u32string_view(in_).substr(next) : std::u32string_view();
  }
  std::u32string_view from_pointer() const {
    const auto here = static_cast<std::size_t>(p_);
    return here < in_.size() ? std::u32string_view(in_).substr(here) : std::u32string_view();
  }
  // '\' counts as '/' only under a special scheme: "http:\\h\a" is split at each '\', while in
  // "x:/a\b" it is plain text.
  bool special_backslash(char32_t c) const { return url_.is_special() && c == '\\'; }
  // Where the authority, host and port states end, and a path segment.
  bool ends_segment(char32_t c) const { return c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c); }
  // Goes to `state`, which reads the current code point again.
  void reconsume_in(State state) {
    state_ = state;
    // Cancels the ++p_ that run() does after the step.
    --p_;
  }
  void start_query() {
    // Present from here on even if nothing follows, so "x:?" has an empty query rather than none;
    // query() appends to it without checking.
    url_.query = "";
    state_ = State::Query;
  }
  void start_fragment() {
    url_.fragment = "";
    state_ = State::Fragment;
  }
  // '?' starts the query and '#' the fragment; false for any other code point.
  bool starts_query_or_fragment(char32_t c) {
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else {
      return false;
    }
    return true;
  }
  // Callers must have made sure that there is a base, since base_ is used unchecked.
  void copy_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  bool parse_host_buffer();

  std::u32string in_;
  // Null when there is no base. Not owned: it must outlive run().
  const Record* base_;
  const DomainToAscii& to_ascii_;
  Record url_;
  State state_ = State::SchemeStart;
  // Signed, because stepping back from the first code point, or starting over in scheme(), sets it
  // to -1 until the loop increments it.
  std::ptrdiff_t p_ = 0;
  // Text the current state has collected but not yet stored: a scheme, user info, host, port, path
  // segment or query.
  std::u32string buffer_;
  bool at_sign_seen_ = false;
  // Set between '[' and ']', where a ':' belongs to an IPv6 address and doesn't start the port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::optional<Record> Parser::run() {
  for (p_ = 0;; ++p_) {
    if (!step(at(p_))) return std::nullopt;
    // Tested after the step, so a step that moved p_ back keeps the loop running. The record is
    // moved out, which leaves the parser spent.
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) return std::move(url_);
  }
}

// Needs url_.scheme to be set, since the host is parsed differently for special schemes. On
// failure the buffer is left as it is, because the whole parse ends there.
bool Parser::parse_host_buffer() {
  auto parsed = url_detail::parse_host(utf8(buffer_), !url_.is_special(), to_ascii_);
  if (!parsed) return false;
  url_.host = std::move(*parsed);
  buffer_.clear();
  return true;
}

bool Parser::step(char32_t c) {
  switch (state_) {
    case State::SchemeStart: return scheme_start(c);
    case State::Scheme: return scheme(c);
    case State::NoScheme: return no_scheme(c);
    case State::SpecialRelativeOrAuthority: return special_relative_or_authority(c);
    case State::PathOrAuthority: return path_or_authority(c);
    case State::Relative: return relative(c);
    case State::RelativeSlash: return relative_slash(c);
    case State::SpecialAuthoritySlashes: return special_authority_slashes(c);
    case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
    case State::Authority: return authority(c);
    case State::Host: return host(c);
    case State::Port: return port(c);
    case State::File: return file(c);
    case State::FileSlash: return file_slash(c);
    case State::FileHost: return file_host(c);
    case State::PathStart: return path_start(c);
    case State::Path: return path(c);
    case State::OpaquePath: return opaque_path(c);
    case State::Query: return query(c);
    case State::Fragment: return fragment(c);
  }
  return false;
}

bool Parser::scheme_start(char32_t c) {
  if (is_alpha(c)) {
    buffer_ += to_lower(c);
    state_ = State::Scheme;
  } else {
    reconsume_in(State::NoScheme);
  }
  return true;
}

bool Parser::scheme(char32_t c) {
  if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_ += to_lower(c);
    return true;
  }
  if (c != ':') {
    // Not a scheme after all: start over without one.
    buffer_.clear();
    url_.scheme.clear();
    state_ = State::NoScheme;
    // The loop's increment makes this 0. For "a/b", the '/' shows that "a" was no scheme, and the
    // text is read again from its 'a' as a relative reference.
    p_ = -1;
    return true;
  }
  url_.scheme = utf8(buffer_);
  buffer_.clear();
  if (url_.scheme == "file") {
    state_ = State::File;
  } else if (url_.is_special() && base_ && base_->scheme == url_.scheme) {
    state_ = State::SpecialRelativeOrAuthority;
  } else if (url_.is_special()) {
    state_ = State::SpecialAuthoritySlashes;
  } else if (remaining().substr(0, 1) == U"/") {
    state_ = State::PathOrAuthority;
    // Skips the '/' just looked at, so path_or_authority() sees the code point after it: a second
    // '/' means a host follows.
    ++p_;
  } else {
    url_.opaque_path = true;
    state_ = State::OpaquePath;
  }
  return true;
}

bool Parser::no_scheme(char32_t c) {
  // Without a base, text with no scheme fails. A base with an opaque path has no segments to
  // resolve against, so it accepts only a fragment: "#f" on "mailto:a" gives "mailto:a#f".
  if (!base_ || (base_->opaque_path && c != '#')) return false;
  if (base_->opaque_path && c == '#') {
    url_.scheme = base_->scheme;
    url_.opaque_path = true;
    url_.opaque = base_->opaque;
    url_.query = base_->query;
    start_fragment();
  } else {
    reconsume_in(base_->scheme != "file" ? State::Relative : State::File);
  }
  return true;
}

bool Parser::special_relative_or_authority(char32_t c) {
  if (c == '/' && remaining().substr(0, 1) == U"/") {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    ++p_;
  } else {
    reconsume_in(State::Relative);
  }
  return true;
}

bool Parser::path_or_authority(char32_t c) {
  if (c == '/') {
    state_ = State::Authority;
  } else {
    reconsume_in(State::Path);
  }
  return true;
}

// The scheme is copied first because special_backslash() depends on it. "//h" and "/p" leave
// through relative_slash(); other references begin with the base's authority, path and query.
bool Parser::relative(char32_t c) {
  url_.scheme = base_->scheme;
  if (c == '/' || special_backslash(c)) {
    state_ = State::RelativeSlash;
    return true;
  }
  copy_base_authority();
  url_.path = base_->path;
  url_.query = base_->query;
  // An empty reference keeps the base's path and query, and "#f" does too; "?q" keeps the path and
  // replaces the query.
  if (starts_query_or_fragment(c) || c == kEof) return true;
  url_.query.reset();
  // Drops the base's last segment: "c" against "/a/b" leaves "/a" and gives "/a/c".
  shorten_path(url_);
  reconsume_in(State::Path);
  return true;
}

bool Parser::relative_slash(char32_t c) {
  if (url_.is_special() && (c == '/' || c == '\\')) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
  } else if (c == '/') {
    state_ = State::Authority;
  } else {
    copy_base_authority();
    reconsume_in(State::Path);
  }
  return true;
}

bool Parser::special_authority_slashes(char32_t c) {
  state_ = State::SpecialAuthorityIgnoreSlashes;
  if (c == '/' && remaining().substr(0, 1) == U"/") {
    ++p_;
  } else {
    --p_;
  }
  return true;
}

bool Parser::special_authority_ignore_slashes(char32_t c) {
  if (c != '/' && c != '\\') reconsume_in(State::Authority);
  return true;
}

// Whether text is user info or host is known only at an '@' or at the end of the authority, so it
// is buffered until then. Each '@' moves the buffer into the credentials, and an earlier '@'
// becomes "%40": "a@b@c" gives the user name "a%40b" and the host "c".
bool Parser::authority(char32_t c) {
  if (c == '@') {
    if (at_sign_seen_) buffer_.insert(0, U"%40");
    at_sign_seen_ = true;
    for (const char32_t cp : buffer_) {
      // Only the first ':' separates the name from the password; later ones belong to the
      // password.
      if (cp == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      url_detail::append_percent_encoded(password_token_seen_ ? url_.password : url_.username, cp,
                                         EncodeSet::Userinfo);
    }
    buffer_.clear();
  } else if (ends_segment(c)) {
    if (at_sign_seen_ && buffer_.empty()) return false;
    // Back to the start of the host, which the buffer holds.
    p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::Host;
  } else {
    buffer_ += c;
  }
  return true;
}

// Reads the host that authority() went back to, up to the port or the end of the authority. The
// terminator is left for path_start() to read.
bool Parser::host(char32_t c) {
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return false;
    if (!parse_host_buffer()) return false;
    state_ = State::Port;
  } else if (ends_segment(c)) {
    --p_;
    // A special URL reaching this state must have a host; an empty file host is dealt with in
    // file_host() instead.
    if (url_.is_special() && buffer_.empty()) return false;
    // An empty host of a non-special scheme is the empty host, not null.
    if (buffer_.empty()) {
      url_.host = "";
    } else if (!parse_host_buffer()) {
      return false;
    }
    state_ = State::PathStart;
  } else {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += c;
  }
  return true;
}

bool Parser::port(char32_t c) {
  if (is_digit(c)) {
    buffer_ += c;
    return true;
  }
  // Anything but a digit or a terminator fails, so "h:8a" is rejected.
  if (!ends_segment(c)) return false;
  // A ':' with no digits after it is accepted and leaves the port null.
  if (!buffer_.empty()) {
    std::uint32_t number = 0;
    for (const char32_t d : buffer_) {
      number = number * 10 + (d - '0');
      // Checked for each digit, so the number can't overflow however many there are, and leading
      // zeros do no harm: "00080" is 80.
      if (number > 65535) return false;
    }
    const auto value = static_cast<std::uint16_t>(number);
    url_.port = default_port(url_.scheme) == value ? std::nullopt : std::optional<std::uint16_t>(value);
    buffer_.clear();
  }
  reconsume_in(State::PathStart);
  return true;
}

// Sets the scheme itself because no_scheme() can also lead here, for a relative reference on a
// file base.
bool Parser::file(char32_t c) {
  url_.scheme = "file";
  // A file URL has the empty host, not a null one, unless a base or file_host() supplies another.
  url_.host = "";
  if (c == '/' || c == '\\') {
    state_ = State::FileSlash;
    return true;
  }
  if (!base_ || base_->scheme != "file") {
    reconsume_in(State::Path);
    return true;
  }
  url_.host = base_->host;
  url_.path = base_->path;
  url_.query = base_->query;
  if (starts_query_or_fragment(c) || c == kEof) return true;
  url_.query.reset();
  if (!starts_with_windows_drive_letter(from_pointer())) {
    shorten_path(url_);
  } else {
    url_.path.clear();
  }
  reconsume_in(State::Path);
  return true;
}

bool Parser::file_slash(char32_t c) {
  if (c == '/' || c == '\\') {
    state_ = State::FileHost;
    return true;
  }
  if (base_ && base_->scheme == "file") {
    url_.host = base_->host;
    if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
        is_normalized_windows_drive_letter(base_->path[0])) {
      url_.path.push_back(base_->path[0]);
    }
  }
  reconsume_in(State::Path);
  return true;
}

bool Parser::file_host(char32_t c) {
  if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
    buffer_ += c;
    return true;
  }
  // The terminator is read again by the next state in each branch below.
  --p_;
  if (is_windows_drive_letter(buffer_)) {
    // "file://C:/": the drive letter stays in the buffer and becomes the first segment.
    state_ = State::Path;
  } else if (buffer_.empty()) {
    url_.host = "";
    state_ = State::PathStart;
  } else {
    if (!parse_host_buffer()) return false;
    if (url_.host == "localhost") url_.host = "";
    state_ = State::PathStart;
  }
  return true;
}

bool Parser::path_start(char32_t c) {
  if (url_.is_special()) {
    state_ = State::Path;
    if (c != '/' && c != '\\') --p_;
  } else if (!starts_query_or_fragment(c) && c != kEof) {
    state_ = State::Path;
    if (c != '/') --p_;
  }
  return true;
}

bool Parser::path(char32_t c) {
  if (!ends_segment(c)) {
    std::string encoded;
    url_detail::append_percent_encoded(encoded, c, EncodeSet::Path);
    // Encoding leaves only ASCII, so each byte can be stored as one code point.
    for (const char ch : encoded) buffer_ += static_cast<unsigned char>(ch);
    return true;
  }
  // Without a slash after it, a dot segment is the last one and leaves an empty segment, which
  // keeps the trailing slash: "/a/b/.." gives "/a/", while "/a/b/../c" gives "/a/c".
  const bool slash = c == '/' || special_backslash(c);
  if (is_double_dot(buffer_)) {
    shorten_path(url_);
    if (!slash) url_.path.emplace_back();
  } else if (is_single_dot(buffer_)) {
    if (!slash) url_.path.emplace_back();
  } else {
    std::string segment;
    if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
    for (const char32_t cp : buffer_) {
      // The buffer holds percent-encoded text already (see above), so encode nothing twice.
      append_utf8(segment, cp);
    }
    url_.path.push_back(std::move(segment));
  }
  buffer_.clear();
  // A slash or the end changes no state here: after a slash, path() goes on with the next segment.
  starts_query_or_fragment(c);
  return true;
}

bool Parser::opaque_path(char32_t c) {
  if (starts_query_or_fragment(c)) return true;
  if (c == ' ') {
    // A space before a query or fragment would be lost as trailing space of the path.
    const char32_t next = at(p_ + 1);
    url_.opaque += next == '?' || next == '#' ? "%20" : " ";
  } else if (c != kEof) {
    url_detail::append_percent_encoded(url_.opaque, c, EncodeSet::C0Control);
  }
  return true;
}

// Collects the whole query before encoding it, since '#' or the end of input is all that ends it;
// a further '?' is part of the text.
bool Parser::query(char32_t c) {
  if (c != '#' && c != kEof) {
    buffer_ += c;
    return true;
  }
  const EncodeSet set = url_.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
  for (const char32_t cp : buffer_) url_detail::append_percent_encoded(*url_.query, cp, set);
  buffer_.clear();
  if (c == '#') start_fragment();
  return true;
}

// No state follows this one, so '?' and another '#' are plain text here: "#a#b" gives the fragment
// "a#b".
bool Parser::fragment(char32_t c) {
  if (c != kEof) url_detail::append_percent_encoded(*url_.fragment, c, EncodeSet::Fragment);
  return true;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::string_view> Url::query() const {
  if (query_.begin == query_.end) return std::nullopt;
  return part({query_.begin + 1, query_.end});
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_.begin == fragment_.end) return std::nullopt;
  return part({fragment_.begin + 1, fragment_.end});
}

// The fragment is the last thing in href_, so cutting at its '#' loses nothing else.
std::string_view Url::href_without_fragment() const {
  return std::string_view(href_).substr(0, fragment_.begin == fragment_.end ? href_.size() : fragment_.begin);
}

bool Url::is_special() const { return scheme() == "file" || default_port(scheme()).has_value(); }

std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == "blob") {
    // A blob URL has the origin of the http or https URL in its path.
    const auto inner = parse_url(pathname());
    // The inner URL is http or https, so the recursion is one level deep.
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  // A file URL is special but has an opaque origin, as does any URL whose scheme has no default
  // port.
  if (s == "file" || !default_port(s)) return "null";
  std::string out(s);
  out += "://";
  out += host();
  if (port_) out += ':' + std::to_string(*port_);
  return out;
}

std::optional<Url> parse_url(std::string_view input, const Url* base, const DomainToAscii& to_ascii) {
  std::optional<Record> base_record;
  // The parser keeps a pointer to this record, so it lives in a local that outlasts run().
  if (base) base_record = Record::of(*base);
  auto record = Parser(input, base_record ? &*base_record : nullptr, to_ascii).run();
  if (!record) return std::nullopt;
  return record->serialize();
}

}  // namespace kavrel
