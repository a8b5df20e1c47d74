// One change to the window, posted from any thread and applied on the UI thread.
#pragma once

#include <cstdint>
#include <variant>

#include "progress/download_progress.h"

namespace kavrel {

struct UiUpdate {
  struct Progress { DownloadProgress progress; };
  struct Extracting { std::uint64_t package_size = 0; };
  struct Close {};

  std::variant<Progress, Extracting, Close> kind;
};

}  // namespace kavrel
