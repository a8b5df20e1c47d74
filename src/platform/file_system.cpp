/*
 * Creates, removes, reads and examines files and folders by path, with no state kept between
 * calls. Creating folders and reading files report failures as error values, while the remaining
 * calls fold a failure into false. Folder creation works on wide strings, calling itself for a
 * missing parent.
 */
#include "platform/file_system.h"

#include <windows.h>

#include "platform/handle.h"
#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"

namespace kavrel {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(win32_path(from_wide(path)).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Tries the deepest folder first and climbs only when the system reports a missing parent. With
// only `a` present, `a\b\c` fails, the recursion creates `a\b`, and the second attempt creates
// `c`. An empty path counts as success.
Status create_directories_wide(std::wstring path) {
  while (path.size() > 1 && is_separator(path.back())) path.pop_back();
  if (path.empty() || is_directory(path)) return success();
  if (CreateDirectoryW(win32_path(from_wide(path)).c_str(), nullptr)) return success();
  DWORD code = GetLastError();
  // Another process may have created the folder since the check above. A file of that name gives
  // the same code, so only a real directory passes.
  if (code == ERROR_ALREADY_EXISTS && is_directory(path)) return success();
  if (code != ERROR_PATH_NOT_FOUND) return os_error(code);
  const auto cut = path.find_last_of(L"\\/");
  // Without a parent left to cut off, the recursion ends with the system's error.
  if (cut == std::wstring::npos || cut == 0) return os_error(code);
  if (Status parent = create_directories_wide(path.substr(0, cut)); !parent) return parent;
  if (CreateDirectoryW(win32_path(from_wide(path)).c_str(), nullptr)) return success();
  code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && is_directory(path)) return success();
  return os_error(code);
}

}  // namespace

Status create_directories(std::u16string_view path) { return create_directories_wide(to_wide(path)); }

bool remove_empty_directory(std::u16string_view path) {
  return RemoveDirectoryW(to_wide(path).c_str()) != 0;
}

Result<std::string> read_whole_file(std::u16string_view path, std::uint64_t max_bytes) {
  UniqueHandle file(CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_os_error();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return last_os_error();
  const auto too_large = [max_bytes](std::uint64_t bytes) {
    return Error(format("文件过大：{} 字节，上限 {} 字节", bytes, max_bytes));
  };
  const auto length = static_cast<std::uint64_t>(size.QuadPart);
  // Checked before the reserve, so an oversized file costs no allocation.
  if (length > max_bytes) return too_large(length);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(length));
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return last_os_error();
    if (got == 0) break;
    // `bytes` never exceeds the cap, so the subtraction cannot wrap: with a cap of 100 and 90
    // held, a read of 20 exceeds the 10 left and is refused as 110.
    if (got > max_bytes - bytes.size()) return too_large(bytes.size() + got);
    bytes.append(buffer, got);
  }
  return bytes;
}

bool path_exists(std::u16string_view path) {
  return GetFileAttributesW(win32_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_regular_file(std::u16string_view path) {
  const std::wstring wide = to_wide(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return false;
  // These attributes describe a link itself, not its target, so only a reparse point needs the
  // open below, which follows it.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // A link: what counts is what it leads to, and a dangling one leads nowhere.
  UniqueHandle target(CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!target) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(target.get(), &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace kavrel
