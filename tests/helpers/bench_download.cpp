// Times the stages of the launcher's download path one by one, for profiling the transfer: each
// mode adds one stage to the one before, so the differences show where the time goes.
//
//   bench_download MODE URL [CONNECTIONS] [WORK_DIR]
// MODE:
//   agent    the agent's body reader alone: one range request per connection, reads of 64 KiB
//            into a buffer that is thrown away
//   stream   the same through the body thread and its channel (BodyStream::read)
//   write    the same, each connection writing its range into one file in WORK_DIR
//   engine   the whole download into a cache file in WORK_DIR (probe, segments, meter, flush)
//   channel  the channel alone: 512 MiB in 64 KiB chunks from one thread to another, no network
// Prints "mode=M bytes=N elapsed_ms=N reads=N mean_read=N peak_private_mib=N" on one line; reads
// counts the reads of the stage's own loop. Exit status 0, 1 with "error: ..." printed, 2 on bad
// usage.
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "downloader/cache_file.h"
#include "downloader/network/body_stream.h"
#include "downloader/network/download_agent_win32.h"
#include "downloader/network/request.h"
#include "downloader/package_download.h"
#include "downloader/resume_validator.h"
#include "platform/system_monitor.h"
#include "platform/wide.h"
#include "support/channel.h"
#include "support/format.h"
#include "support/utf16.h"
#include "support/windows_path.h"

namespace {

using namespace kavrel;
using Clock = std::chrono::steady_clock;

// Also the chunk size of the channel mode, where 512 MiB divides evenly into 8192 chunks.
constexpr std::size_t kReadSize = 65536;

// Shared by reference among the connection threads, which is why the counters are atomic. The
// string is not, and is read only after those threads have been joined.
struct Totals {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<bool> failed{false};
  std::string error;  // the first failure, under `failed`
};

// The exchange lets exactly one caller through to write the text; later failures are dropped. The
// flag is raised before the text is stored, so seeing it set does not mean that the text is ready
// while threads still run.
void fail(Totals& totals, const std::string& text) {
  if (!totals.failed.exchange(true)) totals.error = text;
}

// A fresh flag on each call. Nothing in this program sets it, so transfers run to their end or to
// a failure.
CancelFlag make_cancel() { return std::make_shared<std::atomic<bool>>(false); }

// The total from a "bytes=0-0" probe.
std::optional<std::uint64_t> probe_total(const SharedDownloadAgent& agent, const std::string& url, std::string& error) {
  AttemptTrace trace;
  RequestOutcome outcome = execute_request(agent, {url, std::string("bytes=0-0"), std::nullopt}, trace, make_cancel());
  if (auto* failure = std::get_if<DownloadFailure>(&outcome)) {
    error = failure->text();
    return std::nullopt;
  }
  const Response& response = std::get<Response>(outcome);
  const auto value = response.headers.find("Content-Range");
  const auto range = value ? parse_content_range(*value) : std::nullopt;
  // Status 206 is required because a server that ignores the Range header answers 200 with the
  // whole body, and splitting the file would then make no sense. A reply of "bytes 0-0/1000" gives
  // a total of 1000.
  if (response.status != 206 || !range) {
    error = format("probe: HTTP {} without a usable Content-Range", response.status);
    return std::nullopt;
  }
  return range->total;
}

// The modes that share read_range; the engine and channel modes have functions of their own.
enum class Mode { Agent, Stream, Write };

// Runs on its own thread and fetches the bytes from start up to but not including end. The cache
// is used only in Write mode and may be null otherwise. Errors go to totals, since a thread has no
// caller to return them to.
void read_range(Mode mode, const SharedDownloadAgent& agent, const std::string& url, CacheFile* cache,
                std::uint64_t start, std::uint64_t end, Totals& totals) {
  AttemptTrace trace;
  // HTTP ranges include their last byte, hence end - 1: start 0 and end 250 ask for "bytes=0-249".
  RequestOutcome outcome =
      execute_request(agent, {url, format("bytes={}-{}", start, end - 1), std::nullopt}, trace, make_cancel());
  if (auto* failure = std::get_if<DownloadFailure>(&outcome)) return fail(totals, failure->text());
  Response& response = std::get<Response>(outcome);
  std::unique_ptr<CacheWriter> writer;
  if (mode == Mode::Write) {
    // Each connection opens its own writer at the start of its range, so the threads share the
    // file but not a writer.
    Result<std::unique_ptr<CacheWriter>> opened = cache->reopen(start);
    if (!opened) return fail(totals, opened.error().text());
    writer = std::move(*opened);
  }
  std::vector<std::byte> buffer(kReadSize);
  std::uint64_t got = 0;
  std::uint64_t reads = 0;
  if (mode == Mode::Agent) {
    for (;;) {
      Result<std::size_t> n = response.body->read(buffer);
      if (!n) return fail(totals, n.error().text());
      if (*n == 0) break;
      got += *n;
      ++reads;
    }
  } else {
    // The response is moved into the stream and must not be used after this.
    auto opened = open_body_stream(std::move(response), make_cancel());
    if (auto* failure = std::get_if<DownloadFailure>(&opened)) return fail(totals, failure->text());
    BodyStream& body = std::get<BodyStream>(opened);
    for (;;) {
      Result<std::size_t> n = body.read(buffer);
      if (!n) return fail(totals, n.error().text());
      if (*n == 0) break;
      // Null in Stream mode, so both modes run the same loop and differ only by the write.
      if (writer) {
        // Only the first n bytes are from this read; the rest of the buffer may hold older data.
        if (Status written = writer->write(std::span(buffer.data(), *n)); !written)
          return fail(totals, written.error().text());
      }
      got += *n;
      ++reads;
    }
  }
  // A body that ends cleanly can still have the wrong length, which counts as a failure.
  if (got != end - start) fail(totals, format("range {}-{}: {} bytes", start, end, got));
  // Added once per connection, so the loops above do not contend for the shared counters.
  totals.bytes += got;
  totals.reads += reads;
}

// Returns null after recording the failure, so callers only have to stop.
std::unique_ptr<CacheFile> cache_in(const std::u16string& work, Totals& totals) {
  Result<std::unique_ptr<CacheFile>> created = create_cache_file(path_join(work, u"GameSetup.zip"));
  if (!created) {
    fail(totals, created.error().text());
    return nullptr;
  }
  return std::move(*created);
}

void run_ranges(Mode mode, const std::string& url, unsigned connections, const std::u16string& work, Totals& totals) {
  Result<SharedDownloadAgent> agent = create_download_agent();
  if (!agent) return fail(totals, agent.error().text());
  std::string error;
  // The probe and the agent's creation fall inside the time measured by wmain.
  const std::optional<std::uint64_t> total = probe_total(*agent, url, error);
  if (!total) return fail(totals, error);
  std::unique_ptr<CacheFile> cache;
  if (mode == Mode::Write && !(cache = cache_in(work, totals))) return;
  // The division rounds down and the last connection takes the remainder: 10 bytes over 4
  // connections give parts of 2, 2, 2 and 4.
  const std::uint64_t part = *total / connections;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < connections; ++i) {
    const std::uint64_t start = i * part;
    const std::uint64_t end = i + 1 == connections ? *total : start + part;
    // start and end are copied because they end with each pass of the loop. The rest is captured
    // by reference, which holds only because all threads are joined before this function returns.
    threads.emplace_back([&, start, end] { read_range(mode, *agent, url, cache.get(), start, end, totals); });
  }
  for (auto& t : threads) t.join();
}

void run_engine(const std::string& url, const std::u16string& work, Totals& totals) {
  Result<SharedDownloadAgent> agent = create_download_agent();
  if (!agent) return fail(totals, agent.error().text());
  std::unique_ptr<CacheFile> cache = cache_in(work, totals);
  if (!cache) return;
  DownloadSetup setup;
  setup.agent = std::move(*agent);
  setup.url = url;
  setup.cancel = make_cancel();
  // This mode has no read loop of its own, so the printed reads count download events and
  // mean_read is bytes per event.
  std::uint64_t events = 0;
  setup.sink = [&](const DownloadEvent& event) {
    ++events;
    // Sent to stderr so that stdout keeps just the result line.
    if (auto* line = std::get_if<DiagnosticLine>(&event)) std::fprintf(stderr, "%s\n", line->text.c_str());
  };
  Result<std::uint64_t> size = download_to_cache(setup, *cache);
  if (!size) return fail(totals, size.error().text());
  totals.bytes = *size;
  totals.reads = events;
}

void run_channel(Totals& totals) {
  using Message = Result<std::vector<std::byte>>;
  constexpr std::uint64_t kTotal = 512ull << 20;
  auto [tx, rx] = make_channel<Message>();
  // The sender moves into the thread, so it goes away with the producer and not with this
  // function.
  std::thread producer([tx = std::move(tx)]() mutable {
    std::vector<std::byte> buffer(kReadSize);
    // Each chunk is a newly allocated copy, so the time includes an allocation and a 64 KiB copy
    // per message. A send that reports failure ends the producer early.
    for (std::uint64_t sent = 0; sent < kTotal; sent += kReadSize)
      if (!tx.send(std::vector<std::byte>(buffer.begin(), buffer.end()))) return;
    // An empty chunk marks the end, as a read of zero bytes does in the other modes.
    tx.send(std::vector<std::byte>());
  });
  for (;;) {
    Received<Message> got = rx.receive_for(std::chrono::milliseconds(100));
    // A timeout is no error; the loop just waits again.
    if (got.status == ReceiveStatus::Timeout) continue;
    if (got.status == ReceiveStatus::Closed || !*got.message) break;
    if (got.message->value().empty()) break;
    totals.bytes += got.message->value().size();
    ++totals.reads;
  }
  // Destroying a std::thread that is still joinable would terminate the process.
  producer.join();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  use_system_monitors();  // the launcher's monitors, so the hand-over measured is the launcher's
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  const std::string url = argc > 2 ? wide_to_utf8(argv[2]) : std::string();
  // _wtoi gives 0 for text that is not a number, and "-1" becomes 4294967295 as unsigned; the
  // check for 1 to 16 below turns both away.
  const unsigned connections = argc > 3 ? static_cast<unsigned>(_wtoi(argv[3])) : 4;
  const std::u16string work = argc > 4 ? from_wide(argv[4]) : u".";
  if (connections < 1 || connections > 16 || (mode != L"channel" && url.empty())) return 2;

  Totals totals;
  const Clock::time_point begin = Clock::now();
  if (mode == L"agent") run_ranges(Mode::Agent, url, connections, work, totals);
  else if (mode == L"stream") run_ranges(Mode::Stream, url, connections, work, totals);
  else if (mode == L"write") run_ranges(Mode::Write, url, connections, work, totals);
  else if (mode == L"engine") run_engine(url, work, totals);
  else if (mode == L"channel") run_channel(totals);
  else return 2;
  // The mode functions join their own threads before returning, so this covers the whole transfer
  // and the totals are final.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
  if (totals.failed) {
    std::printf("error: %s\n", totals.error.c_str());
    return 1;
  }
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  // The extended structure is passed through the older pointer type; cb tells the call which of
  // the two it gets.
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory);
  const std::uint64_t reads = totals.reads;
  // The mean is guarded against zero reads, and the peak is converted from bytes to MiB. It covers
  // the whole process, setup included.
  std::printf("mode=%ls bytes=%llu elapsed_ms=%lld reads=%llu mean_read=%llu peak_private_mib=%.1f\n", mode.c_str(),
              static_cast<unsigned long long>(totals.bytes.load()), static_cast<long long>(elapsed),
              static_cast<unsigned long long>(reads),
              static_cast<unsigned long long>(reads ? totals.bytes / reads : 0), memory.PeakPagefileUsage / 1048576.0);
  return 0;
}
