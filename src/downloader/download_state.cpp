#include "downloader/download_state.h"

namespace kavrel {

Status DownloadState::restart() {
  if (Status reset = cache->reset(); !reset) return reset;
  expected_total.reset();
  offset = 0;
  validator.reset();
  file_size.reset();
  return success();
}

}  // namespace kavrel
