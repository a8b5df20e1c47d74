// Where the launcher's libraries come from: the system folder, never the launcher's own folder (a
// downloads or game folder anyone can write to, where a DLL under a system name could be planted).
#pragma once

#include <windows.h>
#include <delayimp.h>  // no include guard: include it only through this header

namespace kavrel {

// Limits the search of every later LoadLibrary (and of the libraries those pull in) to System32,
// and loads from there the libraries Wine would otherwise look for beside the executable.
// SetDefaultDllDirectories is looked up at run time: a Windows 7 without KB2533623 lacks it, and
// there load_system_library and the delay-load hook give full system paths instead.
void restrict_dll_search_to_system_folder();

// The delay-load notify hook: a delay-imported library (GDI+, oleacc) is loaded through
// load_system_library before the helper would call a plain LoadLibraryA.
FARPROC WINAPI load_delayed_library_from_system_folder(unsigned notify, PDelayLoadInfo info);

}  // namespace kavrel
