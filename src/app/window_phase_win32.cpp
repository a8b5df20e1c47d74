#include "app/window_phase_win32.h"

#include <atomic>
#include <memory>

#include "downloader/network/trust_warm_up_win32.h"
#include "platform/file_system.h"
#include "platform/standard_error.h"
#include "platform/startup_trace.h"
#include "support/format.h"
#include "support/windows_path.h"
#include "support/unicode.h"
#include "support/utf16.h"
#include "ui/close_handlers_win32.h"
#include "ui/main_window_win32.h"
#include "ui/native_window_task_win32.h"
#include "ui/picture_win32.h"
#include "app/worker_win32.h"

namespace kavrel {
namespace {

// The configured background, when one is named; an unusable picture is reported and left out.
void load_background(MainWindow& window, const LaunchContext& context) {
  if (!context.game.background || trim_white_space(*context.game.background).empty()) return;
  const std::u16string path = path_join(context.paths.launcher_dir, to_utf16(*context.game.background));
  Result<std::unique_ptr<Picture>> picture = load_picture_file(path);
  if (!picture) {
    write_stderr_line(format("下载器背景图片不可用：{}，{}", to_utf8_lossy(path), picture.error().text()));
    return;
  }
  window.set_background_image(std::move(picture).value());
}

}  // namespace

Result<int> run_window_phase(LaunchContext context) {
  // Beside the window's start-up, which is mostly waiting on the display; held to the end.
  const TrustWarmUp trust = TrustWarmUp::start_for(context.game.game_url);
  KAVREL_TRY_ASSIGN_WRAP(std::shared_ptr<MainWindow> window, MainWindow::create(), "创建下载器窗口失败");

  window->set_logical_size(kWindowWidth, kWindowHeight);
  window->set_total_text("获取中…");
  load_background(*window, context);
  trace_startup("initial-state");

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto close_gate = std::make_shared<CloseGate>(cancel);
  attach_close_handlers(window, close_gate);
  attach_minimize_handler(window);

  // Raised once the window is on screen (or could not be shown): the download waits for it.
  auto window_shown = std::make_shared<StartSignal>();
  Result<WorkerThread> spawned = spawn_worker(
      WorkerInputs{context.paths.game_dir, context.paths.work_dir, context.paths.cache_dir,
                   std::move(context.launch_args), std::make_shared<const GameInfo>(std::move(context.game)),
                   std::make_shared<const UiBridge>(window->make_bridge()), close_gate},
      window_shown);
  if (!spawned) {
    // An abnormal end: no dialog, a non-zero status; the caller still releases the lock.
    write_stderr_line(Error("failed to spawn thread", spawned.take_error()).text());
    window.reset();
    return kWorkerNotStartedExitStatus;
  }
  WorkerThread worker = std::move(spawned).value();
  trace_startup("worker-started");

  std::weak_ptr<MainWindow> weak = window;
  const std::u16string marker = context.paths.instance_marker;
  if (Status scheduled = window->post_task([weak, marker, window_shown] {
        native_window_task(weak, marker);
        window_shown->raise();
      });
      !scheduled) {
    // The worker is left running; it ends with the process.
    return Error("等待下载器原生窗口失败", scheduled.take_error());
  }

  Status loop = window->run_event_loop();

  cancel->store(true);
  worker.join();
  // Each is tried on its own: the parent may be empty even when cache_dir is already gone.
  remove_empty_directory(context.paths.cache_dir);
  if (auto parent = path_parent(context.paths.cache_dir)) remove_empty_directory(*parent);
  window.reset();
  if (!loop) return Error("运行下载器窗口失败", loop.take_error());
  return 0;
}

}  // namespace kavrel
