// Short-lived threads nobody joins: the network threads of the transport. They end by themselves
// after their last send; whatever they need they own.
#pragma once

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "support/error.h"

namespace kavrel {

// Runs `work` on a new detached thread. When the thread cannot be started (std::thread reports it
// with std::system_error), `work` is destroyed unrun and the system error comes back.
template <class F>
std::optional<Error> start_detached(F&& work) {
  try {
    std::thread(std::forward<F>(work)).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    // With the posix thread model the code is an errno value, not a Windows code: keep it out of
    // the "(os error N)" form unless it is one.
    if (e.code().category() == std::system_category())
      return Error::os(static_cast<std::uint32_t>(e.code().value()), e.code().message());
    return Error(e.code().message());
  }
}

}  // namespace kavrel
