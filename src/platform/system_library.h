// Libraries that Windows does not always load from the system folder are loaded from there
// explicitly, never from the launcher's own folder: a DLL planted beside launcher.exe under a
// system name must not run.
#pragma once

#include <windows.h>

#include <initializer_list>

#include "platform/handle.h"
#include "support/error.h"

namespace kavrel {

// Loads `name` (for example L"winhttp.dll") from the system folder only. Uses
// LOAD_LIBRARY_SEARCH_SYSTEM32 and, where an old Windows 7 refuses that flag, the full path.
Result<UniqueModule> load_system_library(const wchar_t* name);

// An export of a loaded module; null when absent.
template <class Fn>
Fn module_export(const UniqueModule& module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module.get(), name)));
}

enum class ExportNeed { Required, Optional };

// One export of a table: its name and the function pointer it is looked up into.
class ExportEntry {
 public:
  template <class Fn>
  ExportEntry(const char* name, Fn& slot, ExportNeed need = ExportNeed::Required)
      : name_(name), slot_(&slot), fill_(&fill<Fn>), need_(need) {}

  const char* name() const { return name_; }
  bool required() const { return need_ == ExportNeed::Required; }
  // Looks the export up into its slot; whether it was found.
  bool look_up(const UniqueModule& module) const {
    const FARPROC address = GetProcAddress(module.get(), name_);
    fill_(slot_, address);
    return address != nullptr;
  }

 private:
  template <class Fn>
  static void fill(void* slot, FARPROC address) {
    *static_cast<Fn*>(slot) = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
  }

  const char* name_;
  void* slot_;
  void (*fill_)(void*, FARPROC);
  ExportNeed need_;
};

// A system library and what a table of its exports found.
struct SystemExports {
  UniqueModule module;  // keeps the exports looked up valid
  const char* missing = nullptr;  // the first required export not found; null when every one was
};

// Loads `name` from the system folder only (load_system_library) and looks up each of `exports`;
// one not found leaves its slot null. "加载 {name} 失败" over the system's error when the library
// cannot be loaded; a missing export is the caller's to name, in its own message.
Result<SystemExports> load_system_exports(const wchar_t* name, std::initializer_list<ExportEntry> exports);

}  // namespace kavrel
