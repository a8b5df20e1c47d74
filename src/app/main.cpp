// The program's entry: runs the launcher and turns its outcome into the exit status.
#include <windows.h>

#include "app/launcher_win32.h"
#include "platform/standard_error.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  kavrel::Status status = kavrel::run_launcher();
  if (!status) {
    kavrel::write_stderr_line("Error: " + status.error().text());
    return 1;
  }
  return 0;
}
