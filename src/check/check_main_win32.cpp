// kavrel-check.exe URL: the publisher's host check. Probes the package URL exactly as the launcher
// would and prints what a player's launcher will do with it. Exit status 0 when the host is fit,
// 1 when it is not, 2 for a wrong command line or a check that could not run.
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "check/console_output_win32.h"
#include "check/host_probe.h"
#include "check/host_report.h"
#include "downloader/answer_limit.h"
#include "downloader/network/download_agent_win32.h"
#include "platform/dll_search.h"
#include "platform/standard_error.h"
#include "platform/system_monitor.h"
#include "platform/wine.h"
#include "platform/wide.h"

namespace {

constexpr int kUsage = 2;

}  // namespace

// Delay-imported libraries come from System32 only, as in the launcher.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = kavrel::load_delayed_library_from_system_folder;
}

int wmain(int argc, wchar_t** argv) {
  // First of all: no library loaded from here on may come from the folder the check runs from.
  kavrel::restrict_dll_search_to_system_folder();
  kavrel::use_system_monitors();
  if (argc != 2 || argv[1][0] == L'-') {
    kavrel::write_stderr_line("用法 / usage: kavrel-check.exe URL");
    kavrel::write_stderr_line("按启动器的方式探测安装包地址，并说明玩家的启动器会如何下载 / probes a package URL as the "
                              "launcher does and tells what a player's launcher will do");
    kavrel::write_stderr_line("退出状态 / exit status: 0 适合 / fit, 1 不适合 / unfit, 2 用法错误或无法检查 / usage or the check could not run");
    return kUsage;
  }
  const std::string url = kavrel::wide_to_utf8(argv[1]);

  kavrel::Result<kavrel::SharedDownloadAgent> agent = kavrel::create_download_agent();
  if (!agent) {
    kavrel::write_stderr_line("Error: " + agent.error().text());
    return kUsage;
  }
  const kavrel::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  const kavrel::HostFindings found = kavrel::probe_host(*agent, url, cancel);
  const kavrel::HostReport report = kavrel::build_host_report(found, kavrel::client_answer_limit(kavrel::running_under_wine()));
  for (const std::string& line : kavrel::format_host_report(report)) kavrel::write_stdout_line(line);
  return kavrel::host_exit_status(report);
}
