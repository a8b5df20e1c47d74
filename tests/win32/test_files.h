// File helpers for the Windows tests: real files in a scratch directory, long paths allowed.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/directory_listing.h"
#include "platform/long_path.h"
#include "platform/wide.h"

namespace kavrel::test {

// Goes through win32_path so that paths beyond MAX_PATH work in the calls below.
inline std::wstring lp(const std::wstring& path) { return win32_path(from_wide(path)); }

// Any failure to read the attributes counts as absent.
inline bool exists(const std::wstring& path) { return GetFileAttributesW(lp(path).c_str()) != INVALID_FILE_ATTRIBUTES; }
inline bool exists(const std::u16string& path) { return exists(to_wide(path)); }

inline bool is_dir(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(lp(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit too, so it is ruled out first.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Starts at 3 to skip the drive root: for C:\a\b it creates C:\a at index 4 and C:\a\b at the end.
// Failures are ignored, since a parent that already exists also makes the call fail.
inline void make_dirs(const std::wstring& path) {
  for (std::size_t i = 3; i <= path.size(); ++i)
    if (i == path.size() || path[i] == L'\\') CreateDirectoryW(lp(path.substr(0, i)).c_str(), nullptr);
}

// Creates missing parents and replaces an existing file; a short write counts as failure.
inline bool write_file(const std::wstring& path, const std::string& data) {
  const auto cut = path.find_last_of(L'\\');
  if (cut != std::wstring::npos) make_dirs(path.substr(0, cut));
  HANDLE h = CreateFileW(lp(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  const bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr) && wrote == data.size();
  CloseHandle(h);
  return ok;
}

// The whole file, opened while others may read, write and delete it; nullopt when it cannot be opened.
inline std::optional<std::string> read_bytes(const std::wstring& path) {
  HANDLE h = CreateFileW(lp(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return out;
}

// The substitute text lets a comparison report a file that can't be opened as an ordinary
// mismatch.
inline std::string read_file(const std::wstring& path) { return read_bytes(path).value_or("<missing>"); }

// A directory that can't be listed gives an empty vector, the same as an empty one.
inline std::vector<std::wstring> list(const std::wstring& dir) {
  std::vector<std::wstring> names;
  auto listing = list_directory(lp(dir));
  if (!listing) return names;
  for (auto entry = listing->next(); entry && *entry; entry = listing->next())
    names.emplace_back((*entry)->name);
  return names;
}

// The smallest file check_start_file accepts: DOS header, PE signature, Machine 0x014C.
inline std::string x86_pe() {
  std::string pe(64, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3C] = 64;
  pe += std::string("PE\0\0\x4c\x01", 6);
  pe += std::string(64, '\0');
  return pe;
}

}  // namespace kavrel::test
