// Scripted stand-ins for the HTTP client, for the logic above it (redirects, statuses, body
// chunking). The real client is tested against real servers in tests/win32.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "downloader/network/http_client.h"

namespace kavrel::test {

// What a body read does: hand out `bytes` bytes (at most what was asked), fail, end, or wait until
// released and then end.
struct BodyStep {
  enum Kind { Bytes, Fail, End, Block, Endless } kind = End;
  std::size_t bytes = 0;
  std::optional<Error> error;

  static BodyStep data(std::size_t n) { return {Bytes, n, std::nullopt}; }
  static BodyStep fail(Error e) { return {Fail, 0, std::move(e)}; }
  static BodyStep end() { return {End, 0, std::nullopt}; }
  static BodyStep block() { return {Block, 0, std::nullopt}; }
  static BodyStep endless() { return {Endless, 0, std::nullopt}; }
};

// Shared between the test and the body thread that owns the reader.
struct BodyScript {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<BodyStep> steps;
  std::atomic<int> reads{0};
  std::atomic<std::uint64_t> largest_request{0};
  std::atomic<bool> destroyed{false};
  bool released = false;

  void release() {
    { std::lock_guard lock(mutex); released = true; }
    changed.notify_all();
  }
  // Waits up to `limit` for the reader to be destroyed (its thread let go of it).
  bool wait_destroyed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!destroyed.load()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

// Byte i of a scripted body.
inline std::byte body_byte(std::uint64_t i) { return static_cast<std::byte>((i * 7 + 3) & 0xFF); }

class ScriptedBody : public BodyReader {
 public:
  explicit ScriptedBody(std::shared_ptr<BodyScript> script) : script_(std::move(script)) {}
  ~ScriptedBody() override { script_->destroyed = true; }

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    ++script_->reads;
    if (buffer.size() > script_->largest_request) script_->largest_request = buffer.size();
    std::unique_lock lock(script_->mutex);
    if (script_->steps.empty()) return std::size_t{0};
    BodyStep& step = script_->steps.front();
    switch (step.kind) {
      case BodyStep::Bytes: {
        const std::size_t n = std::min(step.bytes, buffer.size());
        for (std::size_t i = 0; i < n; ++i) buffer[i] = body_byte(offset_ + i);
        offset_ += n;
        step.bytes -= n;
        if (step.bytes == 0) script_->steps.pop_front();
        return n;
      }
      case BodyStep::Fail: {
        Error e = std::move(*step.error);
        script_->steps.pop_front();
        return e;
      }
      case BodyStep::End:
        return std::size_t{0};
      case BodyStep::Block:
        script_->changed.wait(lock, [&] { return script_->released; });
        return std::size_t{0};
      case BodyStep::Endless:
        offset_ += buffer.size();  // the contents do not matter here
        return buffer.size();
    }
    return std::size_t{0};
  }

 private:
  std::shared_ptr<BodyScript> script_;
  std::uint64_t offset_ = 0;
};

inline std::unique_ptr<BodyReader> scripted_body(std::shared_ptr<BodyScript> script) {
  return std::make_unique<ScriptedBody>(std::move(script));
}

using RequestHeaderList = std::vector<std::pair<std::string, std::string>>;

struct SentRequest {
  std::string url;
  RequestHeaderList headers;
};

// A client whose every hop is answered by `answer`; the requests it got are recorded.
class ScriptedAgent : public DownloadAgent {
 public:
  using Answer = std::function<HopOutcome(const std::string& url, std::size_t hop)>;
  explicit ScriptedAgent(Answer answer) : answer_(std::move(answer)) {}

  HopOutcome get(const std::string& url, const RequestHeaderList& headers) override {
    std::size_t hop;
    {
      std::lock_guard lock(mutex_);
      hop = sent_.size();
      sent_.push_back({url, headers});
    }
    return answer_(url, hop);
  }

  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<SentRequest> sent_;
};

inline HttpResponse response(std::uint16_t status, HttpHeaders headers = {}) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

}  // namespace kavrel::test
