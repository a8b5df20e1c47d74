// What the download measures while bytes arrive, as the window shows it.
#pragma once

#include <cstdint>
#include <optional>

namespace kavrel {

struct DownloadProgress {
  std::optional<std::uint64_t> total;  // unknown until the server tells it
  std::uint64_t downloaded = 0;
  std::uint64_t speed = 0;  // bytes per second since the previous report

  bool operator==(const DownloadProgress&) const = default;
};

}  // namespace kavrel
