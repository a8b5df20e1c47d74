// The end of a package checked before its body is asked for (DownloadSetup::check_tail): in a
// transfer in pieces, the connections that take the other pieces wait until the first piece, the
// file's last bytes, is written and has passed the check. A failed check is the transfer's failure,
// which stops them all before they have asked for anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "downloader/download_setup.h"
#include "support/cancel_flag.h"
#include "support/monitor.h"

namespace kavrel {

class TailFirst {
 public:
  // `check` outlives this; empty: nothing waits.
  explicit TailFirst(const TailCheck& check) : check_(check), passed_(!check) {}
  TailFirst(const TailFirst&) = delete;
  TailFirst& operator=(const TailFirst&) = delete;

  // On the connection that wrote the last piece, [start, end) of the file: runs the check once, and
  // on success `then` (what else must pass before the body is asked for). Once both passed the
  // others go on; a failure is returned, and the others wait on until the transfer stops them (they
  // must not ask for their pieces meanwhile).
  std::optional<DownloadFailure> written(std::uint64_t start, std::uint64_t end,
                                         const std::function<std::optional<DownloadFailure>()>& then);
  // On the others, before they ask for a piece: true once the tail has passed, false once `stop`
  // is set. Looks at `stop` every 100 ms.
  bool wait(const CancelFlag& stop);

 private:
  const TailCheck& check_;
  Monitor monitor_;
  bool passed_;  // under monitor_
};

}  // namespace kavrel
