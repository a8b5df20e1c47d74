#include "app/worker_win32.h"

#include <process.h>

#include <memory>

#include "downloader/package_download_win32.h"
#include "installer/arriving_archive.h"
#include "installer/extract_package.h"
#include "installer/publish_game.h"
#include "installer/repair.h"
#include "launch/launch_game.h"
#include "launch/start_file_check.h"
#include "platform/error_dialog.h"
#include "platform/file_system.h"
#include "platform/system_error.h"
#include "platform/temp_dir.h"

namespace kavrel {
namespace {

constexpr unsigned kWorkerStackSize = 2u * 1024 * 1024;

// The stages as the launcher runs them.
class LauncherStages final : public PipelineStages {
 public:
  explicit LauncherStages(std::shared_ptr<const StartSignal> download_start)
      : download_start_(std::move(download_start)) {}

  // The qualified name matters: without it the call would find this method and recurse.
  bool is_regular_file(std::u16string_view path) override { return kavrel::is_regular_file(path); }

  bool path_exists(std::u16string_view path) override { return kavrel::path_exists(path); }

  Status check_start_file(std::u16string_view path, std::string_view start_path) override {
    return kavrel::check_start_file(path, start_path);
  }

  Status launch_game(std::u16string_view path, const std::vector<std::u16string>& launch_args) override {
    return kavrel::launch_game(path, launch_args);
  }

  Result<DownloadedPackage> download_package(const PackageRequest& request) override {
    // After the window's first frame: loading WinHTTP and connecting would slow that frame down. A
    // cancel ends the wait, and the download then returns at once.
    download_start_->wait(request.cancel);
    return PackageDownload::run(request);
  }

  Result<OwnedDirectory> extract_package(std::u16string_view package_path, std::u16string_view work_dir,
                                         std::string_view start_path) override {
    KAVREL_TRY_ASSIGN(auto extracted, kavrel::extract_package(package_path, work_dir, start_path));
    return staging_for_publish(std::move(extracted));
  }

  Result<OwnedDirectory> extract_arriving(const ArrivingPackage& package, std::u16string_view work_dir,
                                          std::string_view start_path) override {
    const std::shared_ptr<ArrivingFile>& arriving = package.file;
    KAVREL_TRY_ASSIGN(auto size, arriving->wait_for_size());
    auto archive = arriving_archive(arriving, size);
    auto still_arriving = [arriving] { return arriving->still_arriving(); };
    Result<TempDir> extracted =
        package.plan ? extract_repairing(std::move(archive), still_arriving, work_dir, start_path,
                                         RepairSource{*package.plan, package.game_dir, package.cancel})
                     : kavrel::extract_package(std::move(archive), still_arriving, work_dir, start_path);
    if (!extracted) return extracted.take_error();
    return staging_for_publish(std::move(*extracted));
  }

  Status publish_game(OwnedDirectory& staging, std::u16string_view game_dir) override {
    // One of ours (staging_for_publish): it carries its TempDir.
    return kavrel::publish_game(*staging.object<TempDir>(), game_dir);
  }

  void show_error_dialog(std::string_view caption_suffix, const Error& error) override {
    kavrel::show_error_dialog(caption_suffix, error);
  }

 private:
  // The staging directory as the pipeline holds it, carrying its TempDir for publish_game.
  static OwnedDirectory staging_for_publish(TempDir extracted) {
    std::u16string path = extracted.path();
    return OwnedDirectory::holding(std::move(path), std::move(extracted));
  }

  std::shared_ptr<const StartSignal> download_start_;
};

// Everything the new thread needs, in one block, because a thread routine receives a single
// pointer.
struct WorkerStart {
  WorkerInputs inputs;
  std::shared_ptr<const StartSignal> download_start;
};

unsigned __stdcall worker_main(void* raw) {
  // Takes ownership at once, so the block is freed when this function ends.
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(raw));
  // Lives on this thread's stack and must outlast run_worker, which is why that call finishes
  // before the function returns.
  LauncherStages stages(std::move(start->download_start));
  run_worker(std::move(start->inputs), stages);
  return 0;
}

}  // namespace

void WorkerThread::join() {
  // Makes a second join, or one on a default-constructed object, return at once; the reset below
  // empties the handle.
  if (!thread_) return;
  WaitForSingleObject(thread_.get(), INFINITE);
  thread_.reset();
}

Result<WorkerThread> spawn_worker(WorkerInputs inputs, std::shared_ptr<const StartSignal> download_start) {
  auto owned = std::make_unique<WorkerStart>(WorkerStart{std::move(inputs), std::move(download_start)});
  // Cleared so that a non-zero value after a failed start belongs to this attempt; when it stays
  // zero, GetLastError is used instead.
  _doserrno = 0;
  // The block is passed as a plain pointer while `owned` still holds it, so a failed start frees
  // it on return.
  const std::uintptr_t thread = _beginthreadex(nullptr, kWorkerStackSize, worker_main, owned.get(),
                                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    const unsigned long code = _doserrno != 0 ? _doserrno : GetLastError();
    return os_error(static_cast<std::uint32_t>(code));
  }
  owned.release();  // the thread owns the inputs now
  // _beginthreadex leaves closing the handle to its caller, so the handle goes straight into an
  // owner.
  return WorkerThread(UniqueHandle(reinterpret_cast<HANDLE>(thread)));
}

}  // namespace kavrel
