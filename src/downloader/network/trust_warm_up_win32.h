// The system's certificate trust, made ready before the first TLS handshake needs it. Under Wine
// a process's first handshake spends about 0.3 s in crypt32: its root store is built from the
// host's certificate bundle, every certificate read and checked, and then its chain engine is set
// up. Done on a thread of its own while the window starts, the download's first handshake finds
// both ready and takes some 30 ms. On Windows the same calls are cheap and change nothing.
#pragma once

#include <memory>
#include <string_view>

#include "support/joined_thread.h"

namespace kavrel {

class TrustWarmUp {
 public:
  // Starts the warm-up when `game_url` is an https URL; otherwise, or when no thread can be
  // started, does nothing: the handshake then does the same work itself.
  static TrustWarmUp start_for(std::string_view game_url);

  TrustWarmUp() = default;
  TrustWarmUp(TrustWarmUp&&) noexcept = default;
  TrustWarmUp& operator=(TrustWarmUp&&) = delete;
  TrustWarmUp(const TrustWarmUp&) = delete;
  TrustWarmUp& operator=(const TrustWarmUp&) = delete;
  ~TrustWarmUp();  // waits for the thread: a few hundred ms at most

  // Waits for the thread; whether the root store opened and a chain was built from it. False
  // when nothing was started.
  bool wait();

 private:
  // On the heap, so that the thread's view of it survives a move of the owner.
  struct State {
    JoinedThread thread;
    bool warmed = false;  // written by the thread, read after the join
  };
  std::unique_ptr<State> state_;
};

}  // namespace kavrel
