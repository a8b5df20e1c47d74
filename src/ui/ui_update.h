// One change to the window, posted from any thread and applied on the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace kavrel {

// The transfer as the window shows it.
struct TransferProgress {
  std::optional<std::uint64_t> total;  // unknown until the server tells it
  std::uint64_t downloaded = 0;
  std::uint64_t speed = 0;  // bytes per second

  bool operator==(const TransferProgress&) const = default;
};

struct UiUpdate {
  struct Progress { TransferProgress progress; };
  struct Extracting { std::uint64_t package_size = 0; };
  struct Close {};

  std::variant<Progress, Extracting, Close> kind;
};

}  // namespace kavrel
