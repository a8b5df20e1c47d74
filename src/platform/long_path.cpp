/*
 * Chooses the form in which a path reaches Windows. win32_path passes short paths on as they are
 * and sends the rest through to_extended_length. The "\\?\" prefix turns off Windows' own path
 * parsing, so the path is made full before the prefix goes on.
 */
#include "platform/long_path.h"

#include <windows.h>

#include <vector>

#include "platform/wide.h"
#include "support/windows_path.h"

namespace kavrel {
namespace {

// 260 - 12 - 1 = 247 characters, the terminator not counted.
constexpr std::size_t kShortEnough = MAX_PATH - 12 - 1;  // CreateDirectoryW's limit, with a margin

}  // namespace

std::u16string to_extended_length(std::u16string_view path) {
  const PathPrefixKind kind = path_prefix(path).kind;
  if (kind == PathPrefixKind::Verbatim || kind == PathPrefixKind::VerbatimUnc ||
      kind == PathPrefixKind::VerbatimDisk || kind == PathPrefixKind::Device)
    return std::u16string(path);
  const std::wstring wide = to_wide(path);
  std::vector<wchar_t> full(wide.size() + MAX_PATH + 1);
  DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // A relative path gains the work directory and can outgrow the buffer; n is then the size
  // needed.
  if (n >= full.size()) {
    full.resize(n + 1);
    n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) return std::u16string(path);  // let the call itself fail
  std::u16string out = from_wide(std::wstring_view(full.data(), n));
  if (out.size() >= 2 && out[0] == u'\\' && out[1] == u'\\') {
    // A device name such as "NUL" comes back as "\\.\NUL" and must not get a second prefix.
    if (out.size() >= 4 && (out[2] == u'?' || out[2] == u'.') && out[3] == u'\\') return out;
    return u"\\\\?\\UNC\\" + out.substr(2);
  }
  return u"\\\\?\\" + out;
}

std::wstring win32_path(std::u16string_view path) {
  if (path.size() <= kShortEnough && is_absolute_path(path)) return to_wide(path);
  if (path.size() <= kShortEnough / 2) return to_wide(path);  // relative, short: no work dir is that deep
  return to_wide(to_extended_length(path));
}

}  // namespace kavrel
