/*
 * Runs the download window from creation to teardown on the calling thread, with a worker thread
 * beside it. The two share a pair of atomic flags, handed both to the close handlers and to the
 * worker. The game configuration is moved into the worker's inputs, so the background, which is
 * read from it, has to be loaded first. When the event loop ends, the worker is cancelled and
 * joined before the cache directories are removed and the window reference is dropped.
 */
#include "window_phase_win32.h"

#include <atomic>
#include <memory>

#include "platform/file_system.h"
#include "platform/standard_error.h"
#include "support/format.h"
#include "support/unicode.h"
#include "support/utf16.h"
#include "ui/close_handlers_win32.h"
#include "ui/main_window_win32.h"
#include "ui/native_window_task_win32.h"
#include "ui/picture_win32.h"
#include "worker_win32.h"

namespace kavrel {
namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }
bool has_drive(std::u16string_view p) {
  return p.size() >= 2 && p[1] == u':' && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'));
}

// The Windows joining rule for the background's path onto the launcher's directory: an absolute or
// prefixed path replaces the base, a rooted one keeps only the base's drive.
std::u16string join_path(std::u16string_view base, std::u16string_view path) {
  const bool unc = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
  if (has_drive(path) || unc) return std::u16string(path);
  // With base "D:\Games", the path "\bg.png" gives "D:\bg.png"; a base without a drive adds
  // nothing in front.
  if (!path.empty() && is_separator(path[0]))
    return std::u16string(has_drive(base) ? base.substr(0, 2) : std::u16string_view()) + std::u16string(path);
  std::u16string out(base);
  // A bare drive such as "C:" gets no backslash, because "C:a" is relative to the drive's current
  // directory while "C:\a" starts at its root.
  if (!out.empty() && !is_separator(out.back()) && !(out.size() == 2 && has_drive(out))) out += u'\\';
  out += path;
  return out;
}

// The parent directory of a path without a trailing separator, or empty.
std::u16string parent_of(std::u16string_view path) {
  const auto cut = path.find_last_of(u"\\/");
  return cut == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, cut));
}

// The configured background, when one is named; an unusable picture is reported and left out.
void load_background(MainWindow& window, const LaunchContext& context) {
  if (!context.game.background || trim_white_space(*context.game.background).empty()) return;
  const std::u16string path = join_path(context.paths.launcher_dir, to_utf16(*context.game.background));
  Result<std::unique_ptr<Picture>> picture = load_picture_file(path);
  if (!picture) {
    write_stderr_line(format("下载器背景图片不可用：{}，{}", to_utf8_lossy(path), picture.error().text()));
    return;
  }
  window.set_background_image(std::move(picture).value());
}

}  // namespace

Status run_window_phase(LaunchContext context) {
  Result<std::shared_ptr<MainWindow>> created = MainWindow::create();
  if (!created) return Error("创建下载器窗口失败", std::move(created).error());
  std::shared_ptr<MainWindow> window = std::move(created).value();

  window->set_logical_size(kWindowWidth, kWindowHeight);
  window->set_total_text("获取中…");
  load_background(*window, context);

  // Shared ownership, because a detached worker can still read its flags after this function has
  // returned.
  auto close_allowed = std::make_shared<std::atomic<bool>>(true);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  attach_close_handlers(window, {close_allowed, cancel});
  attach_minimize_handler(window);

  Result<WorkerThread> spawned = spawn_worker(WorkerInputs{
      context.paths.launcher_dir, context.paths.cache_dir, std::move(context.launch_args),
      std::make_shared<const GameInfo>(std::move(context.game)), window->make_bridge(), close_allowed,
      cancel});
  if (!spawned) {
    // An abnormal end: no dialog, a non-zero status.
    write_stderr_line(spawned.error().text());
    // ExitProcess does not unwind this stack, so the window reference has to be dropped by hand
    // first.
    window.reset();
    ExitProcess(101);
  }
  WorkerThread worker = std::move(spawned).value();

  // The queued task holds only a weak reference, so it does not keep the window alive.
  std::weak_ptr<MainWindow> weak = window;
  const std::u16string marker = context.paths.instance_marker;
  if (Status scheduled = window->post_task([weak, marker] { native_window_task(weak, marker); });
      !scheduled) {
    worker.detach();  // it ends with the process
    return Error("等待下载器原生窗口失败", std::move(scheduled).error());
  }

  Status loop = window->run_event_loop();

  // The worker loops until it sees this flag, so setting it must come before the join, which has
  // no time limit. The window reference is kept until after the join because the worker still
  // posts a close update through its bridge on the way out.
  cancel->store(true);
  worker.join();
  // The parent is tried only when removing the cache directory itself succeeded.
  if (remove_empty_directory(context.paths.cache_dir)) remove_empty_directory(parent_of(context.paths.cache_dir));
  window.reset();
  // A failed loop is reported only here, so that it goes through the same cleanup as a normal end.
  if (!loop) return Error("运行下载器窗口失败", std::move(loop).error());
  return success();
}

}  // namespace kavrel
