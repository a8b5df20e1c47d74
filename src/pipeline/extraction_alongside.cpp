#include "pipeline/extraction_alongside.h"

#include <exception>
#include <system_error>
#include <utility>

#include "support/internal_error.h"

namespace kavrel {

ExtractionAlongside::ExtractionAlongside(PipelineStages& stages, std::shared_ptr<ArrivingFile> arriving,
                                         std::u16string work_dir, std::string start_path)
    : arriving_(std::move(arriving)) {
  try {
    thread_ = std::thread([this, &stages, work_dir = std::move(work_dir), start_path = std::move(start_path)] {
      // Nothing may escape the thread: an exception there would end the process.
      try {
        result_ = stages.extract_arriving(arriving_, work_dir, start_path);
      } catch (const std::exception& e) {
        result_ = Result<OwnedDirectory>(internal_error(e));
      } catch (...) {
        result_ = Result<OwnedDirectory>(unknown_internal_error());
      }
    });
  } catch (const std::system_error&) {
    // Without the thread the published package is extracted after the download, as it always can be.
  }
}

ExtractionAlongside::~ExtractionAlongside() {
  arriving_->abandon();
  stop();
}

void ExtractionAlongside::stop() {
  if (thread_.joinable()) thread_.join();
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
