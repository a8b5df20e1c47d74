#include "pipeline/pipeline.h"

#include <exception>
#include <memory>
#include <optional>

#include "pipeline/extraction_alongside.h"

#include "support/error_captions.h"
#include "support/internal_error.h"
#include "support/windows_path.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

// Keeps the window from closing while the package is installed; lets it close again when the
// installation has ended, whatever its result.
class CloseRefused {
 public:
  explicit CloseRefused(CloseGate& gate) : gate_(gate), refused_(gate.refuse_close()) {}
  CloseRefused(const CloseRefused&) = delete;
  CloseRefused& operator=(const CloseRefused&) = delete;
  ~CloseRefused() {
    if (refused_) gate_.allow_close();
  }
  // A close had already cancelled the run: closing is not refused, and the installation must not
  // begin.
  bool close_won() const { return !refused_; }

 private:
  CloseGate& gate_;
  bool refused_;
};

// The extraction's end (what the extraction beside the download made, when it counts, or the
// published package extracted now), then publication. The staging directory is released when this
// returns, before the caller lets the window close again.
Status install(PipelineStages& stages, const WorkerInputs& inputs, const std::u16string& package_path,
               ExtractionAlongside& alongside) {
  std::optional<Result<OwnedDirectory>> extracted = alongside.finish();
  // after_check: the extraction beside the download counts, but it could read nothing before the
  // whole package had passed its check at the last byte (a signature over the whole package).
  const char* how = !extracted                   ? "extraction=after_download"
                    : alongside.ran_after_check() ? "extraction=after_check"
                                                  : "extraction=alongside";
  inputs.reporter->report(DiagnosticLine{how});
  if (!extracted) extracted = stages.extract_package(package_path, inputs.work_dir, inputs.game->start_path);
  KAVREL_TRY_ASSIGN(auto staging, std::move(*extracted));
  return stages.publish_game(staging, inputs.game_dir);
}

}  // namespace

Status run_pipeline(const WorkerInputs& inputs, PipelineStages& stages) {
  const GameInfo& game = *inputs.game;
  const std::u16string start_file = path_join(inputs.game_dir, to_utf16(game.start_path));
  std::atomic<bool>& cancel = *inputs.cancel();

  if (stages.is_regular_file(start_file)) {
    // An installed start file that fails the check is reported, not replaced by a new download.
    if (Status checked = stages.check_start_file(start_file, game.start_path); !checked) return checked;
    if (Status launched = stages.launch_game(start_file, inputs.launch_args); !launched) return launched;
    inputs.reporter->close();
    return success();
  }

  // Held to the end of this function: the download directory goes on every way out, after the
  // extraction beside the download (declared later, so ended first) has let go of its package.
  std::optional<DownloadedPackage> package;
  const auto arriving = std::make_shared<ArrivingFile>(inputs.cancel());
  // Only an installed game can be repaired; without one nothing waits for the package's tail.
  std::shared_ptr<FetchPlan> plan;
  if (stages.path_exists(inputs.game_dir)) {
    plan = std::make_shared<FetchPlan>();
  } else {
    inputs.reporter->report(DiagnosticLine{"repair=none reason=no_game"});
  }
  ExtractionAlongside alongside(stages, ArrivingPackage{arriving, plan, inputs.game_dir, inputs.cancel()}, inputs.work_dir,
                                game.start_path);
  Result<DownloadedPackage> downloaded = stages.download_package(PackageRequest{
      inputs.cache_dir, game.game_url, game.package_key, inputs.cancel(),
      [reporter = inputs.reporter](const DownloadEvent& event) { reporter->report(event); }, arriving, plan});
  if (!downloaded) {
    if (cancel.load()) return success();
    return downloaded.take_error();
  }
  package = std::move(downloaded).value();
  if (cancel.load()) return success();

  inputs.reporter->extracting(package->size);

  {
    CloseRefused refusal(*inputs.close_gate);
    // A close that arrived before closing was refused still stops the run here.
    if (refusal.close_won()) return success();
    if (Status installed = install(stages, inputs, package->package_path, alongside); !installed)
      return installed;
  }

  if (Status launched = stages.launch_game(start_file, inputs.launch_args); !launched) return launched;
  inputs.reporter->close();
  return success();
}

void run_worker(WorkerInputs inputs, PipelineStages& stages) {
  // An exception out of a stage (std::bad_alloc from a hostile package, a fault in a stage) is one
  // more failure for the box: left to escape, it would end the process with the lock still held.
  // The stages' own owners (download and staging directories, closing refused) unwind first.
  Status result = success();
  try {
    result = run_pipeline(inputs, stages);
  } catch (const std::exception& e) {
    result = internal_error(e);
  } catch (...) {
    result = unknown_internal_error();
  }
  if (!result && !inputs.cancel()->load()) stages.show_error_dialog(kDownloadFailureCaption, result.error());
  if (!result) inputs.reporter->close();
}

}  // namespace kavrel
