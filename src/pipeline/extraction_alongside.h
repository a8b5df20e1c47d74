// The extraction that runs beside the download, on a thread of its own, reading the package as it
// arrives, so that little is left to extract after the last byte. Its result counts only when
// every byte it read was of the package as finally downloaded; otherwise it is dropped and the
// published package is extracted after the download. An extraction that ends, or never starts,
// without answering the package's fetch plan leaves the download the whole package.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "package/arriving_file.h"
#include "pipeline/pipeline_stages.h"
#include "support/joined_thread.h"

namespace kavrel {

class ExtractionAlongside {
 public:
  // Starts the thread; when it cannot start, nothing runs and finish() returns nothing.
  ExtractionAlongside(PipelineStages& stages, ArrivingPackage package, std::u16string work_dir,
                      std::string start_path);
  ExtractionAlongside(const ExtractionAlongside&) = delete;
  ExtractionAlongside& operator=(const ExtractionAlongside&) = delete;
  // Abandons the reads, waits for the thread, and lets its staging directory go if it was not taken.
  ~ExtractionAlongside();

  // After the download has ended: waits for the extraction; its result when it counts, else nothing
  // (its staging directory released).
  std::optional<Result<OwnedDirectory>> finish();
  // Whether the package passed its check only as a whole (ArrivingFile::passed_only_whole): the
  // extraction could read nothing of it before the last byte was in and checked.
  bool ran_after_check() const { return package_.file->passed_only_whole(); }

 private:
  void stop();

  ArrivingPackage package_;
  std::optional<Result<OwnedDirectory>> result_;  // the thread's, read after the join
  JoinedThread thread_;
};

}  // namespace kavrel
