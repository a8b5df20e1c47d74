// ZIP entry names joined onto the staging directory: an accepted name must land strictly below the
// base, in components Windows keeps as written, so no entry can be extracted outside the tree.
// Input: the first byte picks a base, the rest is the name as UTF-16LE code units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "installer/join_inside.h"
#include "support/windows_path.h"

namespace {

using kavrel::is_path_separator;
using kavrel::path_prefix;

void check(bool ok) {
  if (!ok) std::abort();
}

// Staging roots as the launcher builds them, and the shapes a base can take.
const std::u16string_view kBases[] = {
    u"C:\\Games\\My Game\\.kavrelgame-work\\.kavrelgame-install-ABCDEF\\Game",
    u"\\\\?\\C:\\Games\\.kavrelgame-work\\.kavrelgame-install-ABCDEF\\Game",
    u"\\\\server\\share\\Game",
    u"Z:\\",
    u"Game",
};

// What Windows does to a component before it opens it: trailing dots and spaces go.
std::u16string_view as_windows_reads_it(std::u16string_view component) {
  while (!component.empty() && (component.back() == u'.' || component.back() == u' '))
    component.remove_suffix(1);
  return component;
}

void check_accepted(std::u16string_view base, std::u16string_view name, const std::u16string& joined) {
  // The base unchanged at the head, and the same prefix: a later component such as "C:x" or "\\?"
  // cannot turn into a drive or a device.
  check(joined.size() > base.size() && joined.compare(0, base.size(), base) == 0);
  const kavrel::PathPrefix base_prefix = path_prefix(base);
  const kavrel::PathPrefix joined_prefix = path_prefix(joined);
  check(joined_prefix.kind == base_prefix.kind && joined_prefix.length == base_prefix.length);

  // Strictly below: one separator after the base (none when it already ends in one), then names.
  std::size_t at = base.size();
  if (base.empty() || !is_path_separator(base.back())) {
    check(joined[at] == u'\\');
    ++at;
  }
  const std::u16string_view rest = std::u16string_view(joined).substr(at);
  check(!rest.empty());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rest.find(u'\\', start);
    const std::u16string_view component = rest.substr(start, end == std::u16string_view::npos ? end : end - start);
    check(component.find(u'/') == std::u16string_view::npos);
    check(component.find(u'\0') == std::u16string_view::npos);
    const std::u16string_view read = as_windows_reads_it(component);
    check(!read.empty() && read != u"." && read != u"..");
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }

  // The entry rule only narrows the plain rule: what it accepts joins the same way there.
  const auto plain = kavrel::join_inside(base, name);
  check(plain.has_value() && *plain == joined);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::u16string_view base = kBases[data[0] % std::size(kBases)];
  std::u16string name;
  for (std::size_t i = 1; i + 1 < size; i += 2) name += static_cast<char16_t>(data[i] | (data[i + 1] << 8));

  if (const auto joined = kavrel::join_entry_name(base, name)) check_accepted(base, name, *joined);
  return 0;
}
