// The flag the window sets when the download must stop; set once, never cleared. Plain loads and
// stores suffice: it carries no other data.
#pragma once

#include <atomic>
#include <memory>

namespace kavrel {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// What every wait stopped by the flag says.
inline constexpr char kCancelledMessage[] = "下载已取消";

}  // namespace kavrel
