#include "platform/link_guard.h"

#include <vector>

#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "platform/wine.h"

namespace kavrel {
namespace {

// A drive root's final path ends in a backslash ("\\?\C:\"), a deeper folder's does not; stripped,
// both join to a name with one separator.
std::wstring_view without_trailing_separator(std::wstring_view path) {
  while (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
  return path;
}

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

std::wstring final_path_of(HANDLE handle) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    // On success n leaves out the terminator, so it is below the buffer size; otherwise it is the
    // size needed. The loop asks again because a rename in between can lengthen the path.
    const DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(n + 1);
  }
}

std::wstring final_path_of(const std::wstring& path) {
  UniqueHandle folder(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                  entry_itself_flags, nullptr));
  if (!folder) return {};
  return final_path_of(folder.get());
}

bool is_entry_itself(std::wstring_view final, std::wstring_view parent_final, std::wstring_view name) {
  if (final.empty() || parent_final.empty()) return true;
  const std::wstring_view parent = without_trailing_separator(parent_final);
  final = without_trailing_separator(final);
  // The size test comes first and keeps the index and both substr calls in range: "\\?\C:\game"
  // (11) and "mods" (4) need a final path of exactly 16.
  return final.size() == parent.size() + 1 + name.size() && final[parent.size()] == L'\\' &&
         equal_ignoring_case(final.substr(0, parent.size()), parent) &&
         equal_ignoring_case(final.substr(parent.size() + 1), name);
}

bool is_link_by(const EntryFacts& facts) {
  if (facts.reparse_point) return true;
  if (facts.final_is_its_name) return false;
  return facts.wine || facts.names < 2;
}

bool handle_is_entry_itself(HANDLE handle, std::wstring_view parent_final, std::wstring_view name) {
  if (is_entry_itself(final_path_of(handle), parent_final, name)) return true;
  static const bool wine = running_under_wine();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  return !is_link_by({(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0, false,
                      static_cast<std::uint32_t>(info.nNumberOfLinks), wine});
}

Result<bool> is_link_in(const std::wstring& path, std::wstring_view name, DWORD attributes,
                        std::wstring_view parent_final) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
  UniqueHandle handle(
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, entry_itself_flags, nullptr));
  if (!handle) return last_os_error();
  return !handle_is_entry_itself(handle.get(), parent_final, name);
}

Result<bool> is_link(std::u16string_view path) {
  std::wstring entry = to_wide(to_extended_length(path));
  while (entry.size() > 7 && entry.back() == L'\\') entry.pop_back();
  const DWORD attributes = GetFileAttributesW(entry.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
    return os_error(code);
  }
  const std::size_t cut = entry.find_last_of(L'\\');
  if (cut == std::wstring::npos) return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // The folder keeps its trailing backslash, since "\\?\C:" without it names the volume and not
  // the root folder.
  return is_link_in(entry, std::wstring_view(entry).substr(cut + 1), attributes,
                    final_path_of(entry.substr(0, cut + 1)));
}

}  // namespace kavrel
