// Unix symbolic links made from inside a Wine process, as a player's Linux tools would make them
// in a game folder: Wine itself offers no call that makes one.
#pragma once

#include <windows.h>

#include <string>

namespace kavrel::test {

namespace detail {

using UnixName = char*(CDECL*)(LPCWSTR);

inline UnixName unix_name_function() {
  return reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
}

// A Linux system call of the i386 process Wine runs in, straight to the kernel.
inline long linux_call(long number, const char* a, const char* b) {
  long result;
  asm volatile("push %%ebx\n\tmov %2, %%ebx\n\tint $0x80\n\tpop %%ebx"
               : "=a"(result)
               : "0"(number), "r"(a), "c"(b)
               : "memory");
  return result;
}

}  // namespace detail

// Under Wine: a Unix symbolic link at `link` to `target` (both Windows paths). False elsewhere.
inline bool make_unix_link(const std::wstring& target, const std::wstring& link) {
  const detail::UnixName unix_name = detail::unix_name_function();
  if (!unix_name) return false;
  char* from = unix_name(target.c_str());
  char* at = unix_name(link.c_str());
  const long result = from && at ? detail::linux_call(83 /* symlink */, from, at) : -1;
  HeapFree(GetProcessHeap(), 0, from);
  HeapFree(GetProcessHeap(), 0, at);
  return result == 0;
}

// Under Wine: removes the Unix link (or file) at `link` itself, as unlink(2) does.
inline void remove_unix_link(const std::wstring& link) {
  const detail::UnixName unix_name = detail::unix_name_function();
  if (!unix_name) return;
  if (char* at = unix_name(link.c_str())) {
    detail::linux_call(10 /* unlink */, at, nullptr);
    HeapFree(GetProcessHeap(), 0, at);
  }
}

}  // namespace kavrel::test
