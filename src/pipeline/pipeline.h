// The worker's one job: make sure the game is installed, then start it, telling the window the
// stage it is in. The stages sit behind `PipelineStages` (pipeline_stages.h) so the sequence can run
// against doubles.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "pipeline/pipeline_stages.h"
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

// Download if needed, install, launch; reports the extraction stage and the close.
Status run_pipeline(const WorkerInputs& inputs, PipelineStages& stages);

// The body of the worker thread: the pipeline, its failure in the dialog unless cancelled, then
// the close whatever happened.
void run_worker(WorkerInputs inputs, PipelineStages& stages);

}  // namespace kavrel
