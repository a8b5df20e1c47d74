#include "installer/join_inside.h"

#include <vector>

#include "support/windows_path.h"

namespace kavrel {
namespace {

// The normal components of `relative`, or nothing when it is refused by the plain rule.
std::optional<std::vector<std::u16string_view>> inside_components(std::u16string& slashed) {
  for (char16_t& c : slashed)
    if (c == u'\\') c = u'/';
  const std::u16string_view path = slashed;
  if (path_prefix(path).kind != PathPrefixKind::None) return std::nullopt;
  if (!path.empty() && is_path_separator(path.front())) return std::nullopt;  // a root
  std::vector<std::u16string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(u'/', start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view component = path.substr(start, end - start);
    if (component == u"..") return std::nullopt;
    if (!component.empty() && component != u".") names.push_back(component);
    start = end + 1;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::u16string join_all(std::u16string_view base, const std::vector<std::u16string_view>& names) {
  // Appended as names, never through path_join: a later component such as "C:b" must not be read
  // as a drive that replaces everything before it.
  std::u16string out(base);
  for (std::u16string_view name : names) {
    if (!out.empty() && !is_path_separator(out.back())) out += u'\\';
    out += name;
  }
  return out;
}

char16_t ascii_upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool is_reserved_device_name(std::u16string_view component) {
  // The device is named by the part before the first dot, trailing spaces ignored ("con .txt").
  std::u16string_view stem = component.substr(0, component.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
  std::u16string upper;
  for (char16_t c : stem) upper += ascii_upper(c);
  if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL") return true;
  if (upper.size() == 4 && (upper.compare(0, 3, u"COM") == 0 || upper.compare(0, 3, u"LPT") == 0)) {
    const char16_t digit = upper[3];
    return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
  }
  return false;
}

}  // namespace

bool is_unsafe_entry_component(std::u16string_view component) {
  for (char16_t c : component) {
    if (c < 32) return true;
    switch (c) {
      case u':': case u'<': case u'>': case u'"': case u'|': case u'?': case u'*': return true;
      default: break;
    }
  }
  if (!component.empty() && (component.back() == u'.' || component.back() == u' ')) return true;
  return is_reserved_device_name(component);
}

std::optional<std::u16string> join_inside(std::u16string_view base, std::u16string_view relative) {
  std::u16string slashed(relative);
  auto names = inside_components(slashed);
  if (!names) return std::nullopt;
  return join_all(base, *names);
}

std::optional<std::u16string> join_entry_name(std::u16string_view base, std::u16string_view name) {
  // A NUL ends the name for Windows; refuse it before anything else reads the name.
  if (name.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  std::u16string slashed(name);
  auto names = inside_components(slashed);
  if (!names) return std::nullopt;
  for (std::u16string_view component : *names)
    if (is_unsafe_entry_component(component)) return std::nullopt;
  return join_all(base, *names);
}

}  // namespace kavrel
