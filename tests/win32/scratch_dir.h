// A fresh directory under the user's temporary directory for one test, removed with everything in
// it at the end.
#pragma once

#include <windows.h>

#include <string>

namespace kavrel::test {

inline void remove_tree(const std::wstring& dir) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = dir + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(child);
      else DeleteFileW(child.c_str());
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryW(dir.c_str());
}

class ScratchDir {
 public:
  // `name` begins the directory's name; the process id and a counter make it unique.
  explicit ScratchDir(const std::wstring& name) {
    static int counter = 0;
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    path_ = std::wstring(temp) + name + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    created_ = CreateDirectoryW(path_.c_str(), nullptr) != 0;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() { remove_tree(path_); }

  bool created() const { return created_; }
  const std::wstring& path() const { return path_; }
  std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
  bool created_ = false;
};

}  // namespace kavrel::test
