#include "pipeline/extraction_alongside.h"

#include <utility>

namespace kavrel {

ExtractionAlongside::ExtractionAlongside(PipelineStages& stages, std::shared_ptr<ArrivingFile> arriving,
                                         std::u16string work_dir, std::string start_path)
    : arriving_(std::move(arriving)) {
  Result<JoinedThread> started =
      start_joined_thread([this, &stages, work_dir = std::move(work_dir), start_path = std::move(start_path)] {
        result_ = stages.extract_arriving(arriving_, work_dir, start_path);
      });
  // Without the thread the published package is extracted after the download, as it always can be.
  if (started) thread_ = std::move(*started);
}

ExtractionAlongside::~ExtractionAlongside() {
  arriving_->abandon();
  stop();
}

void ExtractionAlongside::stop() {
  // What the extraction threw is its result, like any failure of it.
  if (std::optional<Error> escaped = thread_.join()) result_ = Result<OwnedDirectory>(std::move(*escaped));
}

std::optional<Result<OwnedDirectory>> ExtractionAlongside::finish() {
  // The download has returned: nothing more arrives, whether or not it said how it ended (a read
  // still waiting is refused rather than waited for).
  arriving_->end(false);
  stop();
  // Its reads are over: the package's file is let go before the download directory goes.
  arriving_->abandon();
  if (!result_ || !arriving_->followed_to_the_end()) {
    result_.reset();  // a staging directory of bytes that did not stay is released here
    return std::nullopt;
  }
  return std::exchange(result_, std::nullopt);
}

}  // namespace kavrel
