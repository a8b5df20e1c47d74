// A fresh directory under the user's temporary directory for one test, removed with everything in
// it at the end.
#pragma once

#include <windows.h>

#include <string>

#include "platform/directory_listing.h"

namespace kavrel::test {

inline void remove_tree(const std::wstring& dir) {
  if (auto listing = list_directory(dir)) {
    for (auto entry = listing->next(); entry && *entry; entry = listing->next()) {
      const std::wstring child = dir + L"\\" + std::wstring((*entry)->name);
      if ((*entry)->directory()) remove_tree(child);
      else DeleteFileW(child.c_str());
    }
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
