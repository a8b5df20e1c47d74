// The pieces of a transfer in pieces, handed to its connections in the order they were added. The
// tail comes first and alone: what follows it (the rest of the file, the pieces holding the archive's
// directory, a repair's ranges) is added once the tail has passed its check and what to fetch is
// decided, so the other connections wait here until there is something to ask for.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "downloader/segment.h"
#include "support/cancel_flag.h"
#include "support/monitor.h"

namespace kavrel {

class PieceQueue {
 public:
  PieceQueue() = default;
  PieceQueue(const PieceQueue&) = delete;
  PieceQueue& operator=(const PieceQueue&) = delete;

  // More pieces, taken after those already added; none once closed.
  void add(const std::vector<Segment>& pieces);
  // Nothing more is added: a connection that finds the queue empty ends.
  void close();
  // The next piece, waiting for one while the queue is open; nothing once it is closed and empty,
  // or once `stop` is set (looked at every 100 ms).
  std::optional<Segment> next(const CancelFlag& stop);
  // Every piece added so far, in order.
  std::vector<Segment> added() const;

 private:
  mutable Monitor monitor_;
  std::vector<Segment> pieces_;  // under monitor_
  std::size_t taken_ = 0;        // under monitor_
  bool closed_ = false;          // under monitor_
};

}  // namespace kavrel
