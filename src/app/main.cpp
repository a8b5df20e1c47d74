// The program's entry: runs the launcher and turns its outcome into the exit status.
#include <windows.h>

#include "app/launcher_win32.h"
#include "platform/dll_search.h"
#include "platform/standard_error.h"
#include "platform/startup_trace.h"
#include "platform/system_monitor.h"

// GDI+ and oleacc are delay-imported (cmake/DelayImport.cmake); this hook loads them from System32.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = kavrel::load_delayed_library_from_system_folder;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  kavrel::trace_startup("entry");
  // First of all: no library loaded from here on may come from the launcher's own folder.
  kavrel::restrict_dll_search_to_system_folder();
  kavrel::trace_startup("dll-search");
  kavrel::use_system_monitors();
  kavrel::Result<int> status = kavrel::run_launcher();
  if (!status) {
    kavrel::write_stderr_line("Error: " + status.error().text());
    return 1;
  }
  return *status;
}
