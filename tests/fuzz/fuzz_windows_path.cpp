// Path joining and parents, command-line splitting and the instance marker on arbitrary UTF-16.
// Input: UTF-16LE code units; the first unit 0x0001 (if any) splits base from appended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/paths.h"
#include "support/unicode.h"
#include "support/windows_path.h"

namespace {

using kavrel::is_path_separator;
using kavrel::path_join;
using kavrel::path_parent;
using kavrel::path_prefix;
using kavrel::PathPrefixKind;

void check(bool ok) {
  if (!ok) std::abort();
}

bool starts_with(const std::u16string& s, const std::u16string& head) {
  return s.size() >= head.size() && s.compare(0, head.size(), head) == 0;
}

bool ends_with(const std::u16string& s, const std::u16string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A name that joins as a plain component: not empty, no separator, no drive prefix.
bool is_simple_name(const std::u16string& name) {
  if (name.empty() || path_prefix(name).kind != PathPrefixKind::None) return false;
  for (char16_t c : name)
    if (is_path_separator(c)) return false;
  return true;
}

void check_paths(const std::u16string& base, const std::u16string& appended) {
  const std::u16string joined = path_join(base, appended);

  if (path_prefix(appended).kind != PathPrefixKind::None) {
    check(joined == appended);
  } else if (!appended.empty() && is_path_separator(appended[0])) {
    check(joined == base.substr(0, path_prefix(base).length) + appended);
  } else {
    // The base, at most one backslash, then the appended path unchanged.
    check(starts_with(joined, base) && ends_with(joined, appended));
    check(joined.size() - base.size() - appended.size() <= 1);
  }

  if (is_simple_name(appended)) {
    check(ends_with(joined, appended));
    // The name is the last component again, unless the join made a longer prefix ("\\a" + "b"
    // is "\\a\b", a UNC prefix) or the base was only a prefix with an implied root ("\\s\h").
    const kavrel::PathPrefix base_prefix = path_prefix(base);
    const bool bare_rooted_prefix = base_prefix.kind != PathPrefixKind::None &&
                                    base_prefix.kind != PathPrefixKind::Disk &&
                                    base_prefix.length == base.size();
    if (!base.empty() && !is_path_separator(base.back()) && path_prefix(joined).length <= base.size() &&
        !bare_rooted_prefix) {
      check(path_parent(joined) == base);
    }
  }

  // A parent is a strictly shorter head of the path, and the chain of parents ends.
  std::u16string current = joined;
  for (;;) {
    const std::optional<std::u16string> parent = path_parent(current);
    if (!parent) break;
    check(parent->size() < current.size() && starts_with(current, *parent));
    current = *parent;
  }
}

// Quotes an argument so that the runtime's rules give it back unchanged.
std::u16string quote_argument(const std::u16string& arg) {
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, u'\\');
  out += u'"';
  return out;
}

void check_command_line(const std::u16string& line) {
  const std::vector<std::u16string> args = kavrel::split_command_line(line);
  check(!args.empty());

  // Quoted again, every argument comes back; the program name cannot hold a quote.
  if (args[0].find(u'"') != std::u16string::npos) return;
  std::u16string requoted = u"\"" + args[0] + u"\"";
  for (std::size_t i = 1; i < args.size(); ++i) requoted += u" " + quote_argument(args[i]);
  check(kavrel::split_command_line(requoted) == args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));

  const std::size_t split = text.find(u'\x0001');
  const std::u16string base = text.substr(0, split);
  const std::u16string appended = split == std::u16string::npos ? std::u16string() : text.substr(split + 1);
  check_paths(base, appended);
  check_command_line(text);

  // The marker is one fixed head and 16 upper-case hex digits, whatever the directory.
  const std::u16string marker = kavrel::instance_marker_name(text);
  const std::u16string head = u"KavrelGameDownloader.Instance.";
  check(marker.size() == head.size() + 16 && starts_with(marker, head));
  for (std::size_t i = head.size(); i < marker.size(); ++i)
    check((marker[i] >= u'0' && marker[i] <= u'9') || (marker[i] >= u'A' && marker[i] <= u'F'));
  // Lower-casing is idempotent, so a lower-cased directory names the same instance.
  check(kavrel::instance_marker_name(kavrel::to_lower_full(text)) == marker);
  return 0;
}
