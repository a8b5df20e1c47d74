#include "pipeline/extraction_alongside.h"

#include <utility>

namespace kavrel {

ExtractionAlongside::ExtractionAlongside(PipelineStages& stages, ArrivingPackage package, std::u16string work_dir,
                                         std::string start_path)
    : package_(std::move(package)) {
  Result<JoinedThread> started =
      start_joined_thread([this, &stages, work_dir = std::move(work_dir), start_path = std::move(start_path)] {
        result_ = stages.extract_arriving(package_, work_dir, start_path);
        if (package_.plan) package_.plan->abandon();
      });
  // Without the thread the published package is extracted after the download, as it always can be.
  if (started) {
    thread_ = std::move(*started);
  } else if (package_.plan) {
    package_.plan->abandon();
  }
}

ExtractionAlongside::~ExtractionAlongside() {
  package_.file->abandon();
  stop();
}

void ExtractionAlongside::stop() {
  // What the extraction threw is its result, like any failure of it.
  if (std::optional<Error> escaped = thread_.join()) result_ = Result<OwnedDirectory>(std::move(*escaped));
  if (package_.plan) package_.plan->abandon();
}

std::optional<Result<OwnedDirectory>> ExtractionAlongside::finish() {
  // The download has returned: nothing more arrives, whether or not it said how it ended (a read
  // still waiting is refused rather than waited for).
  package_.file->end(false);
  stop();
  // Its reads are over: the package's file is let go before the download directory goes.
  package_.file->abandon();
  if (!result_ || !package_.file->followed_to_the_end()) {
    result_.reset();  // a staging directory of bytes that did not stay is released here
    return std::nullopt;
  }
  return std::exchange(result_, std::nullopt);
}

}  // namespace kavrel
