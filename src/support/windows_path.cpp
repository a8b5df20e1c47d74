/*
 * Splits and joins Windows paths purely as text, without touching the file system. path_prefix
 * classifies the start of a path and measures it in code units; the absolute test, the join and
 * the parent all build on that kind and length. The prefix length excludes the root separator
 * after it, so callers look at the next unit themselves.
 */
#include "support/windows_path.h"

namespace kavrel {
namespace {

bool is_backslash(char16_t c) { return c == u'\\'; }

bool is_ascii_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The length of the component at the start of `s`: up to the first separator. Inside a verbatim
// path only the backslash separates.
std::size_t component_length(std::u16string_view s, bool verbatim) {
  std::size_t n = 0;
  while (n < s.size() && !(verbatim ? is_backslash(s[n]) : is_path_separator(s[n]))) ++n;
  return n;
}

// "server\share" at the start of `s`: the lengths of both names (share 0 when there is none).
struct ServerShare {
  std::size_t server = 0;
  std::size_t share = 0;
};

ServerShare server_share(std::u16string_view s, bool verbatim) {
  ServerShare r;
  r.server = component_length(s, verbatim);
  // The + 1 steps over the separator after the server. With no separator there is nothing to skip,
  // and share stays 0.
  if (r.server < s.size()) r.share = component_length(s.substr(r.server + 1), verbatim);
  return r;
}

bool is_verbatim(PathPrefixKind kind) {
  return kind == PathPrefixKind::Verbatim || kind == PathPrefixKind::VerbatimUnc ||
         kind == PathPrefixKind::VerbatimDisk;
}

}  // namespace

bool is_path_separator(char16_t c) { return c == u'\\' || c == u'/'; }

bool is_absolute_path(std::u16string_view path) {
  const PathPrefix prefix = path_prefix(path);
  if (prefix.kind == PathPrefixKind::None) return false;
  // "C:name" depends on the current directory of drive C, so a drive counts only with a separator
  // at index 2.
  if (prefix.kind == PathPrefixKind::Disk) return path.size() > 2 && is_path_separator(path[2]);
  return true;
}

PathPrefix path_prefix(std::u16string_view path) {
  if (path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1])) {
    // The verbatim prefix is recognised only when written with backslashes.
    if (path.starts_with(u"\\\\?\\")) {
      const std::u16string_view rest = path.substr(4);
      if (rest.starts_with(u"UNC\\")) {
        const ServerShare ss = server_share(rest.substr(4), true);
        // The 8 covers "\\?\UNC\". For "\\?\UNC\srv\data\x" the length is 8 + 3 + 1 + 4 = 16;
        // without a share, the separator after the server is left out too.
        return {PathPrefixKind::VerbatimUnc, 8 + ss.server + (ss.share > 0 ? 1 + ss.share : 0)};
      }
      const std::size_t name = component_length(rest, true);
      // The component must be exactly the letter and colon: "\\?\C:x" is a plain verbatim name,
      // not a drive.
      if (name == 2 && is_ascii_letter(rest[0]) && rest[1] == u':')
        return {PathPrefixKind::VerbatimDisk, 6};
      return {PathPrefixKind::Verbatim, 4 + name};
    }
    const std::u16string_view rest = path.substr(2);
    if (rest.size() >= 2 && rest[0] == u'.' && is_path_separator(rest[1]))
      return {PathPrefixKind::Device, 4 + component_length(rest.substr(2), false)};
    const ServerShare ss = server_share(rest, false);
    // Both names are required, so "\\srv" alone has no prefix. "\\srv\data\x" gives 2 + 3 + 1 + 4
    // = 10.
    if (ss.server > 0 && ss.share > 0) return {PathPrefixKind::Unc, 2 + ss.server + 1 + ss.share};
    return {};
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == u':') return {PathPrefixKind::Disk, 2};
  return {};
}

std::u16string path_join(std::u16string_view base, std::u16string_view appended) {
  // A prefix (and so every absolute path) replaces the base.
  if (path_prefix(appended).kind != PathPrefixKind::None) return std::u16string(appended);

  const PathPrefix base_prefix = path_prefix(base);
  std::u16string out;
  if (!appended.empty() && is_path_separator(appended.front())) {
    // Base "C:\a" with "\b" keeps "C:" and gives "C:\b".
    out = base.substr(0, base_prefix.length);
  } else {
    out = base;
    // "C:" joined with "a" must stay "C:a"; a backslash would turn a drive-relative path into an
    // absolute one.
    const bool bare_drive = base_prefix.kind == PathPrefixKind::Disk && base_prefix.length == base.size();
    if (!base.empty() && !is_path_separator(base.back()) && !bare_drive) out += u'\\';
  }
  out += appended;
  return out;
}

std::optional<std::u16string> path_parent(std::u16string_view path) {
  const PathPrefix prefix = path_prefix(path);
  const bool verbatim = is_verbatim(prefix.kind);
  const auto is_sep = [verbatim](char16_t c) { return verbatim ? is_backslash(c) : is_path_separator(c); };

  std::size_t root_end = prefix.length;
  // One separator after the prefix is the root, and the scans below stop at root_end so that they
  // cannot eat into it.
  if (root_end < path.size() && is_sep(path[root_end])) ++root_end;

  std::size_t end = path.size();
  while (end > root_end && is_sep(path[end - 1])) --end;
  if (end == root_end) return std::nullopt;  // only a prefix and a root: nothing to take away

  // First back over the last name, then over the separators before it. For "C:\a\\b\" root_end is
  // 3 and end is 7; cut goes to 6, then to 4, leaving "C:\a". For "name" cut reaches 0 and the
  // parent is an empty string, not nullopt.
  std::size_t cut = end;
  while (cut > root_end && !is_sep(path[cut - 1])) --cut;
  while (cut > root_end && is_sep(path[cut - 1])) --cut;
  return std::u16string(path.substr(0, cut));
}

}  // namespace kavrel
