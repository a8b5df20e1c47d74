// The segmented transfer: the first attempt of a large package on a server that honours ranges
// and names the file with a strong entity tag fetches it over two to four connections at once,
// each writing its own byte range into the shared cache file: one equal segment per connection,
// or, when the package is read as it arrives, pieces taken in file order from a shared cursor, a
// piece that fails in a way that may pass asked for again from where it stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloader/download_setup.h"
#include "downloader/download_state.h"
#include "downloader/progress_meter.h"
#include "downloader/tail_first.h"
#include "support/cancel_flag.h"
#include "support/monitor.h"

namespace kavrel {

struct SegmentPlan {
  std::uint64_t total = 0;
  std::string url;   // the URL that answered the probe
  std::string etag;  // the probe's strong entity tag, quotes included
  std::uint32_t parts = 0;
};

struct Segment {
  std::uint32_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  bool operator==(const Segment&) const = default;
};

// total / parts each, the last one taking the rest.
std::vector<Segment> split_segments(std::uint64_t total, std::uint32_t parts);

// The pieces of a download that is followed as it arrives (hashed, extracted). With equal
// segments the contiguous prefix grows at one connection's rate and three quarters of the file
// are left to follow after the last byte; with pieces handed out in order, only the last few.
// The sizes weigh each piece's round trip against what is left after the last byte
// (docs/benchmarks.md, "The size of the ordered pieces").
inline constexpr std::uint64_t kMinOrderedPiece = 4 * 1048576;
inline constexpr std::uint64_t kOrderedPieceCount = 128;
// A large package's pieces are whole MiB: ranges on MiB boundaries fall on the fixed-size slices
// that caching servers store and fetch, and a package a few bytes over a round size (a signed one:
// its comment) is cut like the round size, not into pieces a few bytes longer, which a server that
// sends each answer in bursts, pausing between them to hold a rate, may give one burst more each.
inline constexpr std::uint64_t kOrderedPieceGrain = 1048576;

// max(minimum, total / kOrderedPieceCount to the nearest grain), but no more than total / parts
// (rounded up, at least 1), so that a small package still keeps every connection busy.
std::uint64_t ordered_piece_size(std::uint64_t total, std::uint32_t parts, std::uint64_t minimum);

// A piece that fails in a way that may pass (a reset, a short body, a status the attempts retry, a
// stall that the client's receive timeout ends) is asked for again, for the bytes it still lacks,
// under If-Range, after the attempts' own waits or the server's longer delay, while the other
// connections go on. Three times a piece, as often as the attempts retry a whole download: a piece
// that fails four times in a row meets a fault that does not pass by itself. Sixteen times a
// transfer, an eighth of a large package's pieces: a server that fails more often than that fails
// too often for pieces, and the attempts' one connection, with its longer waits, takes over.
inline constexpr std::uint32_t kMaxPieceRetries = 3;
inline constexpr std::uint32_t kMaxTransferRetries = 16;

// [0, total) in pieces of `piece` bytes, in the order they are fetched: the file's last `piece`
// bytes first, since they hold the archive's directory, which a reader that follows the download
// needs before any entry; then the rest in file order, the piece before the last one short.
std::vector<Segment> ordered_pieces(std::uint64_t total, std::uint64_t piece);

// `pieces` (as ordered_pieces cut them) with the first one, the file's last bytes, kept as it was
// asked for; next the bytes from the start of the unit the first one starts in up to it, if any, so
// that the unit they share is whole one round trip after the tail (the archive's directory, when
// the unit is the signed pieces'); then the rest of the file in file order, in pieces of their size
// rounded up to a whole multiple of `unit`, the last one short. Unchanged when `unit` is zero.
std::vector<Segment> align_pieces(const std::vector<Segment>& pieces, std::uint64_t unit);

// The failure that stands for the transfer: not retryable first, then the longer server delay;
// among equals, the later segment's. Nothing when every segment succeeded.
std::optional<DownloadFailure> choose_segment_failure(std::vector<std::optional<DownloadFailure>> results);

// What the segments of one transfer share; it outlives every segment thread.
struct SegmentShared {
  // `check_tail` (DownloadSetup::check_tail, or what stands for it) outlives this.
  SegmentShared(const SegmentPlan& p, const DownloadSetup& e, CacheFile& c, const TailCheck& check_tail);

  const SegmentPlan& plan;
  const DownloadSetup& setup;
  CacheFile& cache;
  std::atomic<bool> abort{false};  // a segment failed
  // What the segments' requests and body reads watch in place of the cancel flag. A failing
  // segment sets it, and so does the transfer once the cancel flag is set, so that a sibling
  // blocked in a read or waiting for its response head stops within 100 ms, not when the read
  // returns (up to the client's 60 s on a stalled connection).
  CancelFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex meter_mutex;
  ProgressMeter meter;  // under meter_mutex
  std::atomic<std::size_t> next_piece{0};  // the cursor of a transfer in pieces
  std::atomic<std::uint32_t> pieces_retried{0};  // of kMaxTransferRetries
  std::atomic<std::uint32_t> pieces_refetched{0};  // ranges fetched once more for check_written
  std::mutex jitter_mutex;
  std::function<float()> jitter;  // the retry waits', under jitter_mutex
  TailFirst tail_first;                     // the other pieces after the last one's check
  Monitor ended_monitor;         // notified when a segment thread has its result
  std::size_t ended_segments = 0;  // under ended_monitor
};

// The transfer; on return `state` has offset = bytes written, expected_total = total and no
// validator, and a transfer in pieces has set `trace.pieces_retried` (and, with check_written,
// `trace.pieces_refetched`). Nothing on success.
std::optional<DownloadFailure> run_segmented(const SegmentPlan& plan, DownloadState& state, const DownloadSetup& setup,
                                             AttemptTrace& trace);

// One segment, on its own thread. Nothing on success; a failure sets the abort flag.
std::optional<DownloadFailure> run_segment(const Segment& segment, SegmentShared& shared);

// One connection of a transfer in pieces, on its own thread: the next piece from the cursor until
// none is left. As run_segment; a piece that failed for good, or once too often, is a failed
// segment.
std::optional<DownloadFailure> run_pieces(const std::vector<Segment>& pieces, SegmentShared& shared);

}  // namespace kavrel
