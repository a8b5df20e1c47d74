#include "platform/delete_tree.h"

#include <windows.h>

#include <optional>
#include <string>

#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/wide.h"

namespace kavrel {
namespace {

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

void note(std::optional<DWORD>& first, DWORD code) {
  if (!first && !is_missing(code)) first = code;
}

void clear_read_only(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL);
}

void remove_file(const std::wstring& path, DWORD attributes, std::optional<DWORD>& first) {
  clear_read_only(path, attributes);
  if (!DeleteFileW(path.c_str())) note(first, GetLastError());
}

void remove_directory(const std::wstring& path, DWORD attributes, std::optional<DWORD>& first) {
  clear_read_only(path, attributes);
  if (!RemoveDirectoryW(path.c_str())) note(first, GetLastError());
}

// `path` is already in the form for Windows calls (extended-length when needed), so every child
// path built from it is too.
void delete_directory_contents(const std::wstring& path, std::optional<DWORD>& first) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    note(first, GetLastError());
    return;
  }
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring child = path;
    child += L'\\';
    child += name;
    const DWORD attributes = entry.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      remove_file(child, attributes, first);
    } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      remove_directory(child, attributes, first);  // the link itself, not what it points at
    } else {
      delete_directory_contents(child, first);
      remove_directory(child, attributes, first);
    }
  } while (FindNextFileW(find, &entry));
  const DWORD end = GetLastError();
  FindClose(find);
  if (end != ERROR_NO_MORE_FILES) note(first, end);
}

}  // namespace

Status delete_tree(std::u16string_view path) {
  std::wstring target = to_wide(to_extended_length(path));
  while (target.size() > 7 && target.back() == L'\\') target.pop_back();
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    return is_missing(code) ? success() : Status(os_error(code));
  }
  std::optional<DWORD> first;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    remove_file(target, attributes, first);
  } else {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) delete_directory_contents(target, first);
    remove_directory(target, attributes, first);
  }
  if (first) return os_error(*first);
  return success();
}

}  // namespace kavrel
