// Doubles for the download engine's tests: a scripted DownloadAgent under the real request and
// body stream, an in-memory cache file with injectable faults, a clock that only moves when the
// code sleeps or the test says so, and a sink that records the events.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "downloader/cache_file.h"
#include "downloader/download_clock.h"
#include "downloader/download_setup.h"
#include "downloader/network/http_client.h"
#include "progress/download_event.h"
#include "support/cancel_flag.h"

namespace kavrel::engine_test {

inline constexpr char kUrl[] = "http://127.0.0.1:8080/GameSetup.zip";
inline constexpr char kOrigin[] = "http://127.0.0.1:8080";

// Bytes 0..n-1 of a pattern that does not repeat at any power of two.
inline std::string pattern_bytes(std::uint64_t n, std::uint64_t from = 0) {
  std::string out(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>(((from + i) * 131 + (from + i) / 251) & 0xff);
  return out;
}

// The last kPackageEndSize bytes of a package of `size` bytes (at least that many): ZIP64 end
// records with an empty central directory right before them, so that a body without a length that
// ends with them ends as a package ends.
inline constexpr std::size_t kPackageEndSize = 56 + 20 + 22;
inline std::string package_end(std::uint64_t size) {
  const std::uint64_t records = size - kPackageEndSize;  // the ZIP64 end record, where the directory ends
  std::string out;
  const auto le = [&out](std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * i));
  };
  le(0x06064b50, 4), le(44, 8), le(45, 2), le(45, 2), le(0, 4), le(0, 4), le(0, 8), le(0, 8), le(0, 8), le(records, 8);
  le(0x07064b50, 4), le(0, 4), le(records, 8), le(1, 4);
  le(0x06054b50, 4), le(0, 4), le(0xFFFF, 2), le(0xFFFF, 2), le(0xFFFFFFFF, 4), le(0xFFFFFFFF, 4), le(0, 2);
  return out;
}

// ---- clock ----

class FakeClock final : public DownloadClock {
 public:
  time_point now() override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void sleep_for(std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
    }
    ns_ += d.count();
    if (on_sleep) on_sleep();
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::chrono::nanoseconds slept() {
    std::chrono::nanoseconds total{0};
    for (auto d : sleeps()) total += d;
    return total;
  }
  std::function<void()> on_sleep;

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// ---- events ----

class EventLog {
 public:
  DownloadEventSink sink() {
    return [this](const DownloadEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (auto* line = std::get_if<DiagnosticLine>(&e)) out.push_back(line->text);
    return out;
  }
  std::vector<DownloadProgress> progress() {
    std::lock_guard lock(mutex_);
    std::vector<DownloadProgress> out;
    for (const auto& e : events_)
      if (auto* p = std::get_if<DownloadProgress>(&e)) out.push_back(*p);
    return out;
  }
  bool has_diagnostic(const std::string& text) {
    auto lines = diagnostics();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

 private:
  std::mutex mutex_;
  std::vector<DownloadEvent> events_;
};

// ---- cache file ----

class MemoryCacheFile final : public CacheFile {
 public:
  struct Shared {
    std::mutex mutex;
    std::string data;
    bool published = false, closed = false;
    std::size_t resets = 0;
    // Faults: a write that touches this offset fails (ERROR_DISK_FULL); reset, flush or publish
    // fail; reopen throws.
    std::optional<std::uint64_t> fail_write_at;
    bool fail_reset = false, fail_flush = false, fail_publish = false, throw_on_reopen = false;
    std::optional<std::uint64_t> fail_reopen_at;  // a segment starting here cannot open the file
    bool fail_sparse = false;                     // a file system without sparse files
    std::function<void()> on_write;               // after every successful write, on the writer's thread
    std::function<void()> on_failed_write;        // before a failing write returns, on the writer's thread
    // What was written, in order: every write counts; the segments' writes are kept with the
    // offset their writer was opened at.
    struct SegmentWrite {
      std::uint64_t opened_at, from, to;
    };
    std::size_t writes = 0;
    std::vector<SegmentWrite> segment_writes;
    std::vector<std::size_t> sparse_calls;  // the number of writes made before each make_sparse
  };

  class Writer final : public CacheWriter {
   public:
    Writer(std::shared_ptr<Shared> shared, std::uint64_t position, bool segment = false)
        : shared_(std::move(shared)), opened_at_(position), position_(position), segment_(segment) {}
    Status write(std::span<const std::byte> bytes) override {
      Status written = write_locked(bytes);
      if (written && shared_->on_write) shared_->on_write();
      if (!written && shared_->on_failed_write) shared_->on_failed_write();
      return written;
    }
    Status write_locked(std::span<const std::byte> bytes) {
      std::lock_guard lock(shared_->mutex);
      if (shared_->fail_write_at && *shared_->fail_write_at >= position_ &&
          *shared_->fail_write_at < position_ + bytes.size())
        return Error::os(112, "There is not enough space on the disk.");
      // Writing past the end leaves a gap of zeros, as a real file does.
      if (shared_->data.size() < position_ + bytes.size()) shared_->data.resize(position_ + bytes.size(), '\0');
      std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::byte*>(shared_->data.data()) + position_);
      ++shared_->writes;
      if (segment_) shared_->segment_writes.push_back({opened_at_, position_, position_ + bytes.size()});
      position_ += bytes.size();
      return success();
    }
    std::uint64_t& position() { return position_; }

   private:
    std::shared_ptr<Shared> shared_;
    std::uint64_t opened_at_;
    std::uint64_t position_;
    bool segment_;
  };

  MemoryCacheFile() : shared_(std::make_shared<Shared>()), main_(shared_, 0) {}

  Status write(std::span<const std::byte> bytes) override { return main_.write(bytes); }
  Status reset() override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->fail_reset) return Error("清空下载缓存失败", Error::os(5, "Access is denied."));
    shared_->data.clear();
    ++shared_->resets;
    main_.position() = 0;
    return success();
  }
  Status flush() override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->fail_flush) return Error::os(5, "Access is denied.");
    return success();
  }
  Status publish() override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->fail_publish) return Error::os(5, "Access is denied.");
    shared_->published = true;
    return success();
  }
  void close() override {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  Status make_sparse() override {
    std::lock_guard lock(shared_->mutex);
    shared_->sparse_calls.push_back(shared_->writes);
    if (shared_->fail_sparse) return Error::os(1, "Incorrect function.");
    return success();
  }
  Result<std::unique_ptr<CacheWriter>> reopen(std::uint64_t start) override {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->throw_on_reopen) throw std::bad_alloc();
      if (shared_->fail_reopen_at == start) return Error("打开分段缓存失败", Error::os(5, "Access is denied."));
    }
    return std::unique_ptr<CacheWriter>(std::make_unique<Writer>(shared_, start, true));
  }
  // Reads what is there at the moment of the read, as a second handle on a real file does.
  class Reader final : public CacheReader {
   public:
    explicit Reader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
      std::lock_guard lock(shared_->mutex);
      if (offset >= shared_->data.size()) return std::size_t{0};
      const std::size_t n = std::min<std::size_t>(buffer.size(), shared_->data.size() - offset);
      std::memcpy(buffer.data(), shared_->data.data() + offset, n);
      return n;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };
  Result<std::unique_ptr<CacheReader>> open_reader() override {
    return std::unique_ptr<CacheReader>(std::make_unique<Reader>(shared_));
  }
  const std::u16string& final_path() const override { return final_path_; }

  Shared& shared() { return *shared_; }
  std::string data() {
    std::lock_guard lock(shared_->mutex);
    return shared_->data;
  }

 private:
  std::shared_ptr<Shared> shared_;
  Writer main_;
  std::u16string final_path_ = u"C:\\cache\\GameSetup.zip";
};

// ---- agent ----

// Where a scripted server stalls: a read or an answer that passes it waits until the test opens
// it, or until its time is up, as a stalled connection's read ends some time, too.
class Gate {
 public:
  explicit Gate(std::chrono::milliseconds limit) : limit_(limit) {}
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, limit_, [&] { return open_; });
    --waiting_;
    ++passed_;
    changed_.notify_all();  // under the lock: once a waiter sees it, this caller is done with the gate
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Until `count` callers wait at the gate, or have passed it; false after `limit`.
  bool wait_for_arrivals(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ + passed_ >= count; });
  }
  // Until `count` callers have passed it; false after `limit`.
  bool wait_for_passed(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return passed_ >= count; });
  }

 private:
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0, passed_ = 0;
};

struct BodyEnd {};
struct BodyHold {
  std::shared_ptr<Gate> gate;
};
// A body is a list of steps: bytes (handed out in reads of at most the caller's buffer), an I/O
// error of a kind, a stall at a gate, or the end (also after the last step).
using BodyStep = std::variant<std::string, IoErrorKind, BodyHold, BodyEnd>;

struct ScriptedReply {
  std::optional<TransportError> transport;  // no response at all
  std::uint16_t status = 200;
  HttpHeaders headers;
  std::vector<BodyStep> body;
};

struct RecordedRequest {
  std::string url;
  std::optional<std::string> range, if_range;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ScriptedBody final : public BodyReader {
 public:
  explicit ScriptedBody(std::vector<BodyStep> steps) : steps_(std::move(steps)) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    while (index_ < steps_.size()) {
      BodyStep& step = steps_[index_];
      if (auto* bytes = std::get_if<std::string>(&step)) {
        if (position_ == bytes->size()) {
          ++index_;
          position_ = 0;
          continue;
        }
        const std::size_t n = std::min(buffer.size(), bytes->size() - position_);
        std::copy_n(reinterpret_cast<const std::byte*>(bytes->data()) + position_, n, buffer.data());
        position_ += n;
        return n;
      }
      if (auto* kind = std::get_if<IoErrorKind>(&step)) {
        ++index_;
        return Error::io(*kind, "scripted read error");
      }
      if (auto* hold = std::get_if<BodyHold>(&step)) {
        const std::shared_ptr<Gate> gate = hold->gate;
        ++index_;
        gate->pass();
        continue;
      }
      return std::size_t{0};
    }
    return std::size_t{0};
  }

 private:
  std::vector<BodyStep> steps_;
  std::size_t index_ = 0, position_ = 0;
};

class ScriptedAgent final : public DownloadAgent {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&, std::size_t number)>;
  explicit ScriptedAgent(Handler handler) : handler_(std::move(handler)) {}
  // Replies in order; a request beyond the list gets a 500.
  explicit ScriptedAgent(std::vector<ScriptedReply> replies)
      : handler_([replies = std::move(replies)](const RecordedRequest&, std::size_t number) {
          if (number < replies.size()) return replies[number];
          ScriptedReply r;
          r.status = 500;
          return r;
        }) {}

  HopOutcome get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) override {
    RecordedRequest request{url, std::nullopt, std::nullopt, headers};
    for (const auto& [name, value] : headers) {
      if (name == "Range") request.range = value;
      if (name == "If-Range") request.if_range = value;
    }
    std::size_t number;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return TransportError{TransportErrorKind::Io, Error("the test is over"), std::nullopt};
      number = requests_.size();
      requests_.push_back(request);
      ++in_flight_;
    }
    ScriptedReply reply = handler_(request, number);
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    idle_.notify_all();
    if (reply.transport) return *reply.transport;
    return HttpResponse{reply.status, std::move(reply.headers), std::make_unique<ScriptedBody>(std::move(reply.body))};
  }

  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits for the replies being made and refuses later requests. A segment stopped by its
  // sibling's failure leaves its request thread behind, which may still call the handler after
  // the transfer returned: the handler's captures must not be used once the test has moved on.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }

 private:
  Handler handler_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<RecordedRequest> requests_;
  int in_flight_ = 0;
  bool closed_ = false;
};

// A reply with a body of `body` and a matching Content-Length.
inline ScriptedReply full_reply(const std::string& body, HttpHeaders extra = {}) {
  ScriptedReply r;
  r.status = 200;
  r.headers = std::move(extra);
  r.headers.add("Content-Length", std::to_string(body.size()));
  r.body = {body};
  return r;
}

inline ScriptedReply status_reply(std::uint16_t status, HttpHeaders headers = {}) {
  ScriptedReply r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

// A static file the way a server with ranges serves it: "bytes=a-b" and "bytes=a-" give 206 with a
// Content-Range (If-Range must match the ETag, or the whole file comes back), no Range gives 200.
struct RangeFile {
  std::string content;
  std::string etag = "\"v1\"";
  std::optional<std::string> last_modified;

  ScriptedReply reply(const RecordedRequest& request) const {
    HttpHeaders validators;
    if (!etag.empty()) validators.add("ETag", etag);
    if (last_modified) validators.add("Last-Modified", *last_modified);
    const bool if_range_ok = !request.if_range || *request.if_range == etag ||
                             (last_modified && *request.if_range == *last_modified);
    if (!request.range || !if_range_ok) return full_reply(content, validators);
    const std::string asked = request.range->substr(6);  // after "bytes="
    const std::size_t dash = asked.find('-');
    const std::uint64_t start = std::stoull(asked.substr(0, dash));
    std::uint64_t end = dash + 1 < asked.size() ? std::stoull(asked.substr(dash + 1)) : content.size() - 1;
    if (start >= content.size()) return status_reply(416);
    end = std::min<std::uint64_t>(end, content.size() - 1);
    ScriptedReply r;
    r.status = 206;
    r.headers = validators;
    r.headers.add("Content-Range",
                  "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(content.size()));
    r.headers.add("Content-Length", std::to_string(end - start + 1));
    r.body = {content.substr(start, end - start + 1)};
    return r;
  }
};

// An environment over the doubles.
struct TestEnv {
  FakeClock clock;
  EventLog log;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

  DownloadSetup make(std::shared_ptr<ScriptedAgent> agent) {
    DownloadSetup setup;
    setup.agent = std::move(agent);
    setup.url = kUrl;
    setup.cancel = cancel;
    setup.sink = log.sink();
    setup.clock = &clock;
    setup.jitter = [] { return 0.5f; };
    return setup;
  }
};

}  // namespace kavrel::engine_test
