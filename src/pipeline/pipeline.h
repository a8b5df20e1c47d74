// The worker's one job: make sure the game is installed, then start it, telling the window the
// stage it is in. The stages sit behind `PipelineStages` so the sequence can run against doubles.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "package/arriving_file.h"
#include "progress/pipeline_reporter.h"
#include "support/cancel_flag.h"
#include "support/close_gate.h"
#include "support/error.h"

namespace kavrel {

// What the startup sequence hands to the worker; the worker owns it for its whole run.
struct WorkerInputs {
  std::u16string game_dir, work_dir, cache_dir;  // the launcher's paths, derived once at startup
  std::vector<std::u16string> launch_args;
  std::shared_ptr<const GameInfo> game;
  std::shared_ptr<const PipelineReporter> reporter;
  std::shared_ptr<CloseGate> close_gate;  // closing is refused while the package is installed

  // The run's cancel flag: the one the close gate sets.
  const CancelFlag& cancel() const { return close_gate->cancel(); }
};

// A directory owned by the result of a stage (the download directory, the staging directory):
// released with its contents when its owner ends, on every path.
class OwnedDirectory {
 public:
  OwnedDirectory() = default;
  OwnedDirectory(std::u16string path, std::function<void()> release)
      : path_(std::move(path)), release_(std::move(release)) {}
  OwnedDirectory(const OwnedDirectory&) = delete;
  OwnedDirectory& operator=(const OwnedDirectory&) = delete;
  OwnedDirectory(OwnedDirectory&& other) noexcept
      : path_(std::move(other.path_)), release_(std::exchange(other.release_, nullptr)) {}
  OwnedDirectory& operator=(OwnedDirectory&& other) noexcept {
    if (this != &other) {
      reset();
      path_ = std::move(other.path_);
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ~OwnedDirectory() { reset(); }

  const std::u16string& path() const { return path_; }

  // Releases the directory now; later calls do nothing.
  void reset() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }

 private:
  std::u16string path_;
  std::function<void()> release_;
};

// A complete download: the published "GameSetup.zip" inside the download directory that holds it.
struct DownloadedPackage {
  std::u16string package_path;
  std::uint64_t size = 0;  // the final downloaded byte count
  OwnedDirectory download_dir;
};

class PipelineStages {
 public:
  virtual ~PipelineStages() = default;

  // Whether the start file is there: a regular file (a directory does not count; a path that
  // cannot be examined counts as absent).
  virtual bool is_regular_file(std::u16string_view path) = 0;

  // Success only for an image of the launcher's own processor type; errors name `start_path`.
  virtual Status check_start_file(std::u16string_view path, std::string_view start_path) = 0;

  // Success once the shell has accepted the start request.
  virtual Status launch_game(std::u16string_view path, const std::vector<std::u16string>& launch_args) = 0;

  // The package download: creates its directory in `cache_dir`, reports progress and diagnostics
  // to `reporter` (a final report included). Once `cancel` is set it returns early; that result
  // does not matter. With `package_key`, a package that does not carry the publisher's signature
  // is a failure of the download, before anything of it is installed. `arriving` is told the
  // package's bytes as they come and how the download ended.
  virtual Result<DownloadedPackage> download_package(std::u16string_view cache_dir, std::string_view game_url,
                                                     const std::optional<PackageKey>& package_key,
                                                     const CancelFlag& cancel, const PipelineReporter& reporter,
                                                     const std::shared_ptr<ArrivingFile>& arriving) = 0;

  // Extracts into a staging directory under `work_dir`; on failure the staging directory is
  // already released.
  virtual Result<OwnedDirectory> extract_package(std::u16string_view package_path, std::u16string_view work_dir,
                                                 std::string_view start_path) = 0;

  // The same from the package as it arrives, on a thread beside the download: each read waits for
  // its bytes. Whether the result counts, `arriving` tells at the end (followed_to_the_end).
  virtual Result<OwnedDirectory> extract_arriving(std::shared_ptr<ArrivingFile> arriving,
                                                  std::u16string_view work_dir, std::string_view start_path) = 0;

  // Swaps the staged tree into `game_dir`.
  virtual Status publish_game(OwnedDirectory& staging, std::u16string_view game_dir) = 0;

  // Blocks the calling thread until the user dismisses the box.
  virtual void show_error_dialog(std::string_view caption_suffix, const Error& error) = 0;
};

// Download if needed, install, launch; reports the extraction stage and the close.
Status run_pipeline(const WorkerInputs& inputs, PipelineStages& stages);

// The body of the worker thread: the pipeline, its failure in the dialog unless cancelled, then
// the close whatever happened.
void run_worker(WorkerInputs inputs, PipelineStages& stages);

}  // namespace kavrel
