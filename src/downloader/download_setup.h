// What every attempt of one download works with: the agent, the URL, the cancel flag, the event
// sink and the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "downloader/download_clock.h"
#include "downloader/network/http_client.h"
#include "downloader/network/transport_records.h"
#include "progress/download_event.h"
#include "support/cancel_flag.h"
#include "support/joined_thread.h"

namespace kavrel {

// A check of the file's last bytes [start, end), once they are in the cache file: nothing when they
// pass, otherwise the failure that ends the transfer.
using TailCheck = std::function<std::optional<DownloadFailure>(std::uint64_t start, std::uint64_t end)>;

// What a check of written bytes found (DownloadSetup::check_written).
struct WrittenCheck {
  // Bytes [start, end) of the file that did not pass: to be fetched once more and checked again;
  // `refusal` is the transfer's failure when they cannot be.
  struct Again {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    DownloadFailure refusal;
  };
  std::vector<Again> fetch_again;
  std::optional<DownloadFailure> failure;  // ends the transfer; not retryable
};

struct DownloadSetup {
  SharedDownloadAgent agent;
  std::string url;  // as configured; the request follows redirects
  CancelFlag cancel;
  DownloadEventSink sink;
  DownloadClock* clock = &system_download_clock();
  // The retry jitter: u uniformly from [0, 1). Empty: a generator seeded once per download.
  std::function<float()> jitter;
  // The largest body one answer can carry through the client (client_answer_limit: Wine's
  // WinHTTP stops at 2,147,483,647 bytes); a longer one is refused before it is read. Empty: no
  // limit, as on Windows.
  std::optional<std::uint64_t> answer_limit;
  // From where on a body without a declared length may have been cut off by the client, which ends
  // such answers as if complete (client_lengthless_limit: Wine's at about 4 GiB); one that ends
  // there or past it is refused. Empty: no limit.
  std::optional<std::uint64_t> lengthless_limit;
  // Starts a segment thread (support/joined_thread.h). Empty: std::thread.
  ThreadStarter start_thread;
  // Set when the package is read as it arrives (extracted along, hashed for a publisher key): the
  // segmented transfer's connections take pieces of at least this size (ordered_piece_size), the
  // last one first and then the others in file order, so that the archive's directory comes at
  // once and the file's contiguous prefix grows at the whole transfer's rate. Empty: one equal
  // segment each.
  std::optional<std::uint64_t> min_piece_size;
  // With pieces: run once the last piece is written, on its connection; until it has passed, no
  // other piece is asked for (downloader/tail_first.h). A package's end says whether it carries a
  // signature, so a package that cannot pass is refused before its body is fetched. Its failure is
  // the transfer's; make it not retryable.
  TailCheck check_tail;
  // With check_tail: asked once the tail has passed. Nonzero: the other pieces become whole
  // multiples of it (align_pieces), the signed pieces' size, so that each piece that comes
  // completes signed pieces the hash can check at once. Empty or zero: they stay as they were cut.
  std::function<std::uint64_t()> piece_unit;
  // With check_tail: run on a piece's connection once bytes [start, end) of the file are written,
  // the tail's once it has passed check_tail and before any other piece is asked for, and again for
  // each range it names to fetch once more. The transfer ends only once every piece has passed it.
  std::function<WrittenCheck(std::uint64_t start, std::uint64_t end)> check_written;

  void diagnostic(std::string line) const {
    if (sink) sink(DiagnosticLine{std::move(line)});
  }
};

}  // namespace kavrel
