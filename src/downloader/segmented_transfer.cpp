#include "downloader/segmented_transfer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "downloader/body_copy.h"
#include "downloader/package_end_check.h"
#include "downloader/network/body_stream.h"
#include "downloader/network/request.h"
#include "downloader/range_match.h"
#include "downloader/resume_validator.h"
#include "downloader/retry_waits.h"
#include "support/format.h"
#include "support/joined_thread.h"

namespace kavrel {
namespace {

// How often the transfer passes the cancel flag on while it waits for its segments; with the
// segments' own 100 ms slices a cancellation reaches them within about 125 ms.
constexpr auto kCancelSlice = std::chrono::milliseconds(25);

DownloadFailure fall_back(FailureCode code, std::string message) {
  return DownloadFailure::make(code, Error(std::move(message)), true);
}
DownloadFailure fall_back(FailureCode code) { return fall_back(code, failure_message(code)); }

// The bytes of `segment`, of the file the probe saw.
RangeAsk segment_ask(const Segment& segment, const SegmentPlan& plan) {
  return RangeAsk{segment.start, segment.end - 1, plan.total, ResumeValidator{"ETag", plan.etag}};
}

std::optional<DownloadFailure> check_segment_response(const RangeAsk& asked, const Response& response) {
  if (match_range(asked, response.status, response.headers).answers()) return std::nullopt;
  return fall_back(FailureCode::SegmentMismatch, failure_message(FailureCode::SegmentMismatch, response.status));
}

// Another segment failed, and its failure stands for the transfer: a failed request or read of this
// segment since is the stop's own "下载已取消", or no longer of interest. The stop flag is read
// first: it is set after the abort flag, so seeing it set makes the abort flag visible.
bool stopped_by_sibling(const SegmentShared& shared) {
  return shared.stop->load() && shared.abort.load();
}

// How a request for the bytes of one segment, or of what a piece still lacks, ended.
struct RangeEnd {
  std::uint64_t written = 0;  // bytes of the range now in the cache file, from its start
  std::optional<DownloadFailure> failure;
  // The failure may pass: the connection reset or timed out, the body was cut short, or the server
  // gave a status the attempts retry. Asked for again, the rest of the range may come.
  bool may_pass = false;
};

// Bytes written again (a range fetched once more) are no progress: `counted` false leaves them out
// of the meter, which says how much of the file is in.
RangeEnd transfer_range(const Segment& range, SegmentShared& shared, bool counted = true) {
  const SegmentPlan& plan = shared.plan;
  const DownloadSetup& setup = shared.setup;
  AttemptTrace trace;  // the segment's own; discarded
  const RangeAsk asked = segment_ask(range, plan);
  RequestOutcome outcome =
      execute_request(setup.agent, asked.request(plan.url), trace, shared.stop);
  if (auto* failure = std::get_if<DownloadFailure>(&outcome)) {
    if (stopped_by_sibling(shared)) return {};
    const bool may_pass = failure->retryable;
    return {0, std::move(*failure), may_pass};
  }
  Response& response = std::get<Response>(outcome);
  if (auto mismatch = check_segment_response(asked, response)) return {0, std::move(mismatch)};

  Result<std::unique_ptr<CacheWriter>> writer = shared.cache.reopen(range.start);
  if (!writer) return {0, DownloadFailure::make(FailureCode::CacheFailed, writer.take_error(), false)};

  auto opened = open_body_stream(std::move(response), shared.stop);
  if (auto* failure = std::get_if<DownloadFailure>(&opened)) return {0, std::move(*failure)};
  BodyStream& body = std::get<BodyStream>(opened);

  const auto buffer = std::make_unique<std::byte[]>(BodyStream::kChunkSize);
  const BodySink to_cache = [&](std::span<const std::byte> bytes) -> Status {
    KAVREL_TRY((*writer)->write(bytes));
    if (!counted) return success();
    std::lock_guard lock(shared.meter_mutex);
    shared.meter.advance(bytes.size());
    return success();
  };
  const std::uint64_t length = range.end - range.start;
  BodyCopy copy = copy_body(body, std::span<std::byte>(buffer.get(), BodyStream::kChunkSize), to_cache,
                            BodyLimit{length}, [&] { return stopped_by_sibling(shared); });  // at the next chunk at the latest
  switch (copy.end) {
    case BodyCopyEnd::Stopped:
      return {copy.copied};
    case BodyCopyEnd::ReadFailed: {
      const ErrorLink* io = copy.error->find_io();
      const bool may_pass = io && is_retryable_kind(*io->io_kind);
      return {copy.copied,
              DownloadFailure::make(FailureCode::SegmentRead, std::move(*copy.error).context(failure_message(FailureCode::SegmentRead)), true),
              may_pass};
    }
    case BodyCopyEnd::WriteFailed:
      return {copy.copied, DownloadFailure::make(FailureCode::CacheFailed, std::move(*copy.error).context("写入分段缓存失败"), false)};
    case BodyCopyEnd::TooLong:
      return {copy.copied, fall_back(FailureCode::SegmentLength)};
    case BodyCopyEnd::End:
    case BodyCopyEnd::Enough:  // never asked for fewer bytes
      break;
  }
  if (copy.copied != length) return {copy.copied, fall_back(FailureCode::SegmentLength), true};  // cut short
  return {copy.copied};
}

// Takes one of the transfer's kMaxTransferRetries; false once they are all taken.
bool take_transfer_retry(SegmentShared& shared) {
  std::uint32_t taken = shared.pieces_retried.load();
  do {
    if (taken == kMaxTransferRetries) return false;
  } while (!shared.pieces_retried.compare_exchange_weak(taken, taken + 1));
  return true;
}

float next_jitter(SegmentShared& shared) {
  std::lock_guard lock(shared.jitter_mutex);
  return shared.jitter();
}

// One piece, and what it still lacks after each failure that may pass, while retries are left (see
// kMaxPieceRetries). The wait before each request again is the attempts' (growing, randomised, or
// the server's longer delay) and looks at the cancel flag and the stop every 100 ms: a cancellation
// is then the piece's failure, a sibling's failure leaves nothing to report. `counted`: as for
// transfer_range.
std::optional<DownloadFailure> transfer_piece(const Segment& piece, SegmentShared& shared, bool counted = true) {
  const DownloadSetup& setup = shared.setup;
  Segment rest = piece;
  std::optional<std::chrono::seconds> base_delay;
  for (std::uint32_t retries = 0;; ++retries) {
    RangeEnd end = transfer_range(rest, shared, counted);
    rest.start += end.written;
    if (!end.failure) return std::nullopt;
    if (!end.may_pass || retries == kMaxPieceRetries || shared.stop->load() || !take_transfer_retry(shared))
      return std::move(end.failure);
    base_delay = next_base_delay(base_delay);
    wait_unless(*setup.clock, retry_wait(*base_delay, next_jitter(shared), end.failure->retry_after),
                [&] { return is_cancelled(setup.cancel) || shared.stop->load(); });
    if (is_cancelled(setup.cancel)) return cancelled_failure();
    if (stopped_by_sibling(shared)) return std::nullopt;
  }
}

// The check of bytes [piece.start, piece.end) once they are written (DownloadSetup::check_written),
// and what it finds wrong fetched once more, each range under one of the transfer's retries, and
// checked again. Nothing when the check passes or a sibling's failure stopped the fetch.
std::optional<DownloadFailure> check_written(const Segment& piece, SegmentShared& shared) {
  if (!shared.setup.check_written) return std::nullopt;
  std::vector<Segment> unchecked{piece};
  while (!unchecked.empty()) {
    const Segment range = unchecked.back();
    unchecked.pop_back();
    WrittenCheck checked = shared.setup.check_written(range.start, range.end);
    if (checked.failure) return std::move(checked.failure);
    for (WrittenCheck::Again& again : checked.fetch_again) {
      if (!take_transfer_retry(shared)) return std::move(again.refusal);
      shared.pieces_refetched.fetch_add(1);
      const Segment bytes{piece.index, again.start, again.end};
      if (auto failure = transfer_piece(bytes, shared, false)) return failure;
      if (stopped_by_sibling(shared)) return std::nullopt;
      unchecked.push_back(bytes);
    }
  }
  return std::nullopt;
}

// Pieces until the cursor has none left. A piece that a sibling's failure stopped ends with
// nothing, and so does the loop at the next piece; a cancellation fails the piece's request or read.
// The first piece, the file's last bytes, is checked before any other is asked for.
std::optional<DownloadFailure> transfer_pieces(const std::vector<Segment>& pieces, SegmentShared& shared) {
  for (;;) {
    const std::size_t next = shared.next_piece.fetch_add(1);
    if (stopped_by_sibling(shared)) return std::nullopt;
    // The first piece's check may cut the others again: they are looked at only once it passed.
    if (next > 0 && !shared.tail_first.wait(shared.stop)) {
      if (stopped_by_sibling(shared)) return std::nullopt;
      return DownloadFailure::make(FailureCode::Cancelled, Error(kCancelledMessage), false);
    }
    if (next >= pieces.size()) return std::nullopt;
    // A copy: the tail's check may cut the pieces again.
    const Segment piece = pieces[next];
    if (auto failure = transfer_piece(piece, shared)) return failure;
    if (stopped_by_sibling(shared)) return std::nullopt;  // the piece may be incomplete
    // The tail's own signed pieces are checked before the others go on, and what follows the tail
    // decided.
    const auto check = [&]() -> std::optional<DownloadFailure> {
      if (auto failure = check_written(piece, shared)) return failure;
      if (next == 0 && shared.after_tail) return shared.after_tail(piece);
      return std::nullopt;
    };
    if (auto refused = next == 0 ? shared.tail_first.written(piece.start, piece.end, check) : check()) return refused;
  }
}

// [start, end) in pieces of `size` bytes rounded up to a whole `unit` (when not zero), in file order.
void append_cut(std::vector<Segment>& out, std::uint64_t start, std::uint64_t end, std::uint64_t size,
                std::uint64_t unit) {
  if (unit != 0) size = (size + unit - 1) / unit * unit;
  size = std::max<std::uint64_t>(size, 1);
  for (std::uint64_t at = start; at < end; at += size)
    out.push_back(Segment{static_cast<std::uint32_t>(out.size()), at, std::min(end, at + size)});
}

// After the tail passed its checks, when the package's reader may choose what is fetched (a
// repair), on the tail's connection while the others wait: the bytes before the tail that hold
// the archive's directory fetched and checked, so that the reader can read it; the reader offered
// the choice; and the pieces past the tail made what it asks for, the records it lacks or the rest
// of the file. `in_part` is set when only ranges are fetched. Nothing on success.
std::optional<DownloadFailure> choose_after_tail(const Segment& tail, std::vector<Segment>& pieces,
                                                 SegmentShared& shared, bool& in_part) {
  const DownloadSetup& setup = shared.setup;
  if (setup.fetch_plan->declined()) return std::nullopt;  // the whole file, as cut
  const std::uint64_t total = shared.plan.total;
  const std::uint64_t unit = setup.piece_unit ? setup.piece_unit() : 0;
  // With a key, only pieces checked one by one may be fetched apart from the rest.
  if (setup.check_tail && unit == 0) {
    setup.decline_repair("whole_file_signature");
    return std::nullopt;
  }
  Result<std::unique_ptr<CacheReader>> reader = shared.cache.open_reader();
  if (!reader) {
    setup.decline_repair("cache_unreadable");
    return std::nullopt;
  }
  Result<std::optional<DirectoryPlace>> place = find_directory(**reader, total);
  if (!place || !*place) {
    setup.decline_repair("directory_unreadable");
    return std::nullopt;
  }
  const std::uint64_t directory = unit ? (*place)->start / unit * unit : (*place)->start;
  const ByteRange have{std::min(directory, tail.start), total};
  if (have.start < tail.start) {
    const Segment before{tail.index, have.start, tail.start};
    if (auto failure = transfer_piece(before, shared)) return failure;
    if (stopped_by_sibling(shared)) return std::nullopt;
    if (auto failure = check_written(before, shared)) return failure;
  }
  if (!setup.fetch_plan->offer(FetchPlan::Offer{total, have, unit})) return std::nullopt;  // declined before
  std::optional<FetchPlan::Choice> choice = setup.fetch_plan->wait_for_choice(shared.stop);
  if (!choice) return is_cancelled(setup.cancel) ? std::optional(cancelled_failure()) : std::nullopt;
  setup.diagnostic(choice->diagnostic);
  if (!choice->ranges && have.start == tail.start) return std::nullopt;  // the pieces as they are

  std::uint64_t size = tail.end - tail.start;  // the body's pieces keep their size
  for (std::size_t i = 1; i < pieces.size(); ++i) size = std::max(size, pieces[i].end - pieces[i].start);
  std::vector<Segment> next{pieces[0]};
  if (!choice->ranges) {
    append_cut(next, 0, have.start, size, unit);
  } else {
    for (const ByteRange& r : *choice->ranges) append_cut(next, r.start, r.end, size, unit);
    in_part = true;
    std::lock_guard lock(shared.meter_mutex);
    shared.meter.start((total - have.start) + total_bytes(*choice->ranges), shared.meter.downloaded());
  }
  pieces = std::move(next);
  return std::nullopt;
}

// Stops every segment: they end within 100 ms, whatever they wait for.
void stop_segments(SegmentShared& shared) {
  shared.abort.store(true);
  shared.stop->store(true);
}

// Runs a segment thread's work; on its failure the other segments stop. Nothing may escape it: an
// exception becomes the failure.
template <class Work>
std::optional<DownloadFailure> run_stopping_siblings_on_failure(SegmentShared& shared, Work work) {
  std::optional<DownloadFailure> result;
  try {
    result = work();
  } catch (const std::exception& e) {
    result = DownloadFailure::make(FailureCode::Internal, Error("分段下载线程异常退出", Error(e.what())), false);
  } catch (...) {
    result = DownloadFailure::make(FailureCode::Internal, Error("分段下载线程异常退出", Error("unknown exception")), false);
  }
  if (result) stop_segments(shared);
  return result;
}

// Waits until `count` segment threads have their results, passing the cancel flag on to them.
void wait_for_segments(SegmentShared& shared, std::size_t count) {
  std::unique_lock lock(shared.ended_monitor);
  while (shared.ended_segments < count) {
    if (is_cancelled(shared.setup.cancel)) shared.stop->store(true);
    shared.ended_monitor.wait_until(std::chrono::steady_clock::now() + kCancelSlice);
  }
}

// The greater of two failures: not retryable first, then the longer server delay; `later` wins ties.
bool outranks(const DownloadFailure& later, const DownloadFailure& earlier) {
  if (later.retryable != earlier.retryable) return !later.retryable;
  return later.retry_after >= earlier.retry_after;
}

// The segment threads of one transfer: all joined, in index order, before the scope ends.
class ThreadScope {
 public:
  ThreadScope() = default;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  ~ThreadScope() { join_all(); }
  void reserve(std::size_t count) { threads_.reserve(count); }  // so that `add` cannot throw
  void add(JoinedThread thread) { threads_.push_back(std::move(thread)); }
  // Nothing escapes a segment's work (see its body): nothing to read at the joins.
  void join_all() {
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::vector<JoinedThread> threads_;
};

}  // namespace

SegmentShared::SegmentShared(const SegmentPlan& p, const DownloadSetup& e, CacheFile& c, const TailCheck& check_tail)
    : plan(p), setup(e), cache(c), meter(*e.clock, e.sink), jitter(download_jitter(e)), tail_first(check_tail) {}

std::vector<Segment> split_segments(std::uint64_t total, std::uint32_t parts) {
  std::vector<Segment> segments;
  if (parts == 0) return segments;
  const std::uint64_t chunk = total / parts;
  for (std::uint32_t i = 0; i < parts; ++i)
    segments.push_back(Segment{i, i * chunk, i + 1 == parts ? total : (i + 1) * chunk});
  return segments;
}

std::uint64_t ordered_piece_size(std::uint64_t total, std::uint32_t parts, std::uint64_t minimum) {
  const auto up = [total](std::uint64_t n) { return n == 0 ? total : (total + n - 1) / n; };
  const std::uint64_t share =
      (total / kOrderedPieceCount + kOrderedPieceGrain / 2) / kOrderedPieceGrain * kOrderedPieceGrain;
  return std::max(std::min(std::max(minimum, share), up(parts)), std::uint64_t{1});
}

std::vector<Segment> ordered_pieces(std::uint64_t total, std::uint64_t piece, std::uint64_t tail) {
  std::vector<Segment> pieces;
  if (piece == 0 || total == 0) return pieces;
  const std::uint64_t rest = total - std::min(tail == 0 ? piece : tail, total);
  pieces.push_back(Segment{0, rest, total});
  for (std::uint64_t start = 0; start < rest; start += piece)
    pieces.push_back(Segment{static_cast<std::uint32_t>(pieces.size()), start, std::min(rest, start + piece)});
  return pieces;
}

std::vector<Segment> align_pieces(const std::vector<Segment>& pieces, std::uint64_t unit) {
  if (unit == 0 || pieces.size() < 2) return pieces;
  const std::uint64_t size = pieces[1].end - pieces[1].start;
  const std::uint64_t aligned = (size + unit - 1) / unit * unit;
  const std::uint64_t tail_start = pieces[0].start;
  const std::uint64_t straddled = tail_start / unit * unit;  // where the unit the tail starts in begins
  std::vector<Segment> out{pieces[0]};
  if (straddled < tail_start) out.push_back(Segment{1, straddled, tail_start});
  for (std::uint64_t start = 0; start < straddled; start += aligned)
    out.push_back(Segment{static_cast<std::uint32_t>(out.size()), start, std::min(straddled, start + aligned)});
  return out;
}

std::optional<DownloadFailure> choose_segment_failure(std::vector<std::optional<DownloadFailure>> results) {
  std::optional<DownloadFailure> chosen;
  for (auto& result : results)
    if (result && (!chosen || outranks(*result, *chosen))) chosen = std::move(result);
  return chosen;
}

std::optional<DownloadFailure> run_segment(const Segment& segment, SegmentShared& shared) {
  return run_stopping_siblings_on_failure(shared, [&] { return transfer_range(segment, shared).failure; });
}

std::optional<DownloadFailure> run_pieces(const std::vector<Segment>& pieces, SegmentShared& shared) {
  return run_stopping_siblings_on_failure(shared, [&] { return transfer_pieces(pieces, shared); });
}

std::optional<DownloadFailure> run_segmented(const SegmentPlan& plan, DownloadState& state, const DownloadSetup& setup,
                                             AttemptTrace& trace) {
  setup.diagnostic(format("parallel_parts={}", plan.parts));
  // With pieces, connection i runs the cursor in place of segment i.
  const std::vector<Segment> segments = split_segments(plan.total, plan.parts);
  std::vector<Segment> pieces;
  if (setup.min_piece_size) {
    const std::uint64_t piece = ordered_piece_size(plan.total, plan.parts, *setup.min_piece_size);
    // A repair may need little more than the directory: its tail is asked for alone.
    pieces = ordered_pieces(plan.total, piece, setup.fetch_plan ? std::min(piece, kRepairTail) : 0);
    setup.diagnostic(format("ordered_pieces={} piece_size={}", pieces.size(), piece));
  }
  // The tail's check, and once it passed the other pieces cut to the unit it names: before the
  // other connections, which wait for the check, look at them.
  // A reader that may choose what is fetched waits for the tail too.
  TailCheck check_tail;
  if (setup.check_tail || setup.fetch_plan) {
    check_tail = [&setup, &pieces](std::uint64_t start, std::uint64_t end) -> std::optional<DownloadFailure> {
      if (setup.check_tail)
        if (std::optional<DownloadFailure> refused = setup.check_tail(start, end)) return refused;
      const std::uint64_t unit = setup.piece_unit ? setup.piece_unit() : 0;
      if (std::vector<Segment> aligned = align_pieces(pieces, unit); aligned != pieces) {
        pieces = std::move(aligned);
        std::uint64_t largest = 0;  // the body's pieces, the first after the tail maybe short
        for (std::size_t i = 1; i < pieces.size(); ++i) largest = std::max(largest, pieces[i].end - pieces[i].start);
        setup.diagnostic(format("aligned_pieces={} piece_size={}", pieces.size(), largest));
      }
      return std::nullopt;
    };
  }
  state.cache->expect_size(plan.total);
  SegmentShared shared(plan, setup, *state.cache, check_tail);
  bool in_part = false;  // a repair's ranges alone
  if (setup.fetch_plan && !pieces.empty())
    shared.after_tail = [&](const Segment& tail) { return choose_after_tail(tail, pieces, shared, in_part); };
  else
    setup.decline_repair("no_pieces");
  shared.meter.start(plan.total, 0);
  // Without it a first write far into the empty file would make NTFS write the zeros before it
  // inside the call. A file system without sparse files only costs that time.
  if (Status sparse = state.cache->make_sparse(); !sparse)
    setup.diagnostic(format("sparse_cache=unavailable error={}", sparse.error().text()));

  // Read before the threads start: the tail's check may cut the pieces again while they run.
  const bool in_pieces = !pieces.empty();
  std::vector<std::optional<DownloadFailure>> results(segments.size());
  std::optional<DownloadFailure> start_failure;
  {
    // Declared after what the threads share, so every path joins them before it goes away.
    ThreadScope scope;
    scope.reserve(segments.size());
    std::size_t started = 0;
    for (const Segment& segment : segments) {
      Result<JoinedThread> thread = start_joined_thread(
          [&shared, &results, &pieces, in_pieces, segment] {
            results[segment.index] = in_pieces ? run_pieces(pieces, shared) : run_segment(segment, shared);
            {
              std::lock_guard lock(shared.ended_monitor);
              ++shared.ended_segments;
            }
            shared.ended_monitor.notify_all();
          },
          setup.start_thread);
      if (!thread) {
        start_failure =
            DownloadFailure::make(FailureCode::ThreadStart, thread.take_error().context("创建分段下载线程失败"), false);
        // The started segments stop; their bytes are of no use now.
        stop_segments(shared);
        break;
      }
      scope.add(std::move(*thread));
      ++started;
    }
    wait_for_segments(shared, started);
    scope.join_all();
  }

  std::optional<DownloadFailure> chosen =
      start_failure ? std::move(start_failure) : choose_segment_failure(std::move(results));
  if (in_pieces) trace.pieces_retried = shared.pieces_retried.load();
  if (in_pieces && setup.check_written) trace.pieces_refetched = shared.pieces_refetched.load();
  state.offset = shared.meter.downloaded();
  state.expected_total = plan.total;
  state.validator.reset();
  if (in_part && !chosen) {
    // The file is the package's size, with only what the reader asked for in it; the progress and
    // the attempt's line count what was fetched.
    state.expected_total = shared.meter.total();
    state.file_size = plan.total;
    setup.fetch_plan->fetched_in_part();
  }
  return chosen;
}

}  // namespace kavrel
