// The hand-over of one response body between its body thread and its reader: the bytes as they
// arrive, then the end or the error that ended them.
//
// The reader takes bytes once a chunk's worth (64 KiB) is there, or kGather after the first of
// them arrived, whichever comes first: on a fast connection it wakes once per 64 KiB (WinHTTP
// under Wine hands out 8 KiB a read), and the bytes of a slow or stalled one reach it within
// kGather even while the body thread is blocked in its next read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "support/error.h"
#include "support/monitor.h"

namespace kavrel {

class BodyPipe {
 public:
  static constexpr std::size_t kChunkSize = 65536;
  static constexpr auto kGather = std::chrono::milliseconds(20);

  // What the gathering time and take's deadline are measured by: the steady clock, or a test's
  // (which stands still while take waits, so a test takes with a deadline its clock has reached).
  using Clock = std::chrono::steady_clock::time_point (*)();

  explicit BodyPipe(Clock now = std::chrono::steady_clock::now) : now_(now) {}

  // ---- the body thread ----
  // Queues `bytes`, first waiting while a chunk's worth is already queued (so at most two chunks'
  // worth is held). False when the reader is gone: the bytes are dropped.
  bool put(std::span<const std::byte> bytes);
  // The body ended (no error) or failed; the reader gets it after the bytes queued before.
  void finish(std::optional<Error> error);
  // The body thread is gone; without a finish before, the reader learns the pipe is closed.
  void close_writer();

  // ---- the reader ----
  enum class Taken { Bytes, End, Failed, Closed, Timeout };
  struct Take {
    Taken what = Taken::Timeout;
    std::size_t count = 0;       // Bytes: how many were copied
    std::optional<Error> error;  // Failed: the body thread's error
  };
  // Bytes into `out` (at most its size), else the end, the error or the closing once no bytes are
  // left; Timeout when nothing could be taken before `deadline`.
  Take take(std::span<std::byte> out, std::chrono::steady_clock::time_point deadline);
  // The reader is gone: a waiting or later put fails.
  void close_reader();

 private:
  std::size_t queued() const { return bytes_.size() - head_; }

  const Clock now_;
  Monitor monitor_;
  std::vector<std::byte> bytes_;  // bytes_[head_..] are queued
  std::size_t head_ = 0;
  std::chrono::steady_clock::time_point first_at_;  // when the oldest queued byte arrived
  bool finished_ = false;
  std::optional<Error> error_;
  bool writer_alive_ = true;
  bool reader_alive_ = true;
};

}  // namespace kavrel
