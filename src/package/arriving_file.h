// A file that a download is still filling, and the readers who follow it. The download says which
// bytes are in the file, its final size once an answer names it, when it starts over and how it
// ended; the readers wait for their bytes on one lock, in waits that look at the cancel flag.
//
// Two kinds of reader. The prefix's reader (the package's hash) takes the file in order as its
// contiguous prefix grows, and the file's end once that has arrived (where a signature lies), and
// starts over whenever the file does: it sees every byte first. The other readers (the package's
// extraction while it arrives) read where they need, each read waiting until its bytes are there;
// whether what they read is the file as it finally is, they learn at the end (followed_to_the_end):
// a download that starts over, fails or is cancelled refuses the reads still waiting, and what was
// read before a restart no longer counts.
//
// A gated file (a package that must carry the publisher's signature) gives the other readers only
// the bytes that have passed the check: whoever checks them says so (pass), a piece at a time or
// the whole file at once, so that nothing unchecked reaches a parser or the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "package/prefix_ranges.h"
#include "support/cancel_flag.h"
#include "support/error.h"
#include "support/monitor.h"

namespace kavrel {

class ArrivingFile {
 public:
  // Up to buffer.size() bytes of the file at `offset`; the error is the system's.
  using ReadAt = std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::byte> buffer)>;

  explicit ArrivingFile(CancelFlag cancel) : cancel_(std::move(cancel)) {}
  ArrivingFile(const ArrivingFile&) = delete;
  ArrivingFile& operator=(const ArrivingFile&) = delete;

  // The download's side, from any thread.
  void attach(ReadAt read);  // the file exists; its bytes are read through `read`
  void expect(std::uint64_t size);  // an answer named the file's final size
  void arrived(std::uint64_t start, std::uint64_t length);
  void emptied();  // the file starts over; call it before the truncation
  // Nothing more arrives. Complete: the download succeeded and the file is final. Otherwise the
  // waiting reads are refused and the file is let go once the reads in progress are over. Only the
  // first call counts.
  void end(bool complete);

  // The checker's side. gate(): from now on the other readers get only bytes that passed; call it
  // before the first byte arrives. pass(): bytes [start, start + length) of `generation` of the
  // file passed the check; nothing when the file has started over since, as what was checked is
  // then gone.
  void gate();
  void pass(std::uint64_t generation, std::uint64_t start, std::uint64_t length);
  // Whether the file is gated and nothing of it passed before all of it did at once (a signature
  // over the whole file): the other readers could read nothing before the whole file was checked.
  bool passed_only_whole() const;

  // The prefix's reader, on a thread of its own. A stretch is the file's contiguous prefix as far as
  // the reader may take it, in one generation of the file (one more each time it starts over).
  struct Stretch {
    std::uint64_t generation = 0;
    std::uint64_t end = 0;
  };
  // Waits, looking at the cancel flag every 100 ms ("下载已取消"), until the file has started over
  // since `seen` (then the new generation's stretch), or its prefix less the last `hold_back` bytes
  // reaches past `seen.end`, or `stop()` holds (then nothing). `stop` runs under the file's lock;
  // whoever changes what it looks at calls wake() afterwards.
  Result<std::optional<Stretch>> wait_for_prefix(Stretch seen, std::uint64_t hold_back,
                                                 const std::function<bool()>& stop);
  // Bytes already arrived, without waiting: nothing when the file started over since `generation`
  // or while they were read (what was read is stale). The error is the read's.
  Result<std::optional<std::size_t>> read_arrived(std::uint64_t generation, std::uint64_t offset,
                                                  std::span<std::byte> buffer);
  // The size an answer named, once the file's last `bytes` bytes (all of it, when it is shorter)
  // have arrived; otherwise nothing.
  std::optional<std::uint64_t> arrived_end(std::uint64_t bytes) const;
  std::uint64_t generation() const;
  // Whether bytes [0, size) have all arrived, and none beyond.
  bool arrived_whole(std::uint64_t size) const;
  // Makes the waits look at their conditions again.
  void wake();

  // The other readers' side. Each wait looks at the cancel flag every 100 ms.
  // The file's final size, once an answer has named it (or the download has ended complete).
  Result<std::uint64_t> wait_for_size();
  // Up to buffer.size() bytes at `offset`, fewer only at the file's size, once they have arrived.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);
  // Refuses every read from now on and lets the file go once the reads in progress are over. The
  // download calls it too, when it cannot give the file a handle of its own.
  void abandon();
  // Whether the download may still add bytes: it has not ended.
  bool still_arriving() const;

  // Whether every byte handed out was of the file as it finally is: the size was handed out, no
  // read was refused, the file did not start over since, and the download ended complete.
  bool followed_to_the_end() const;

 private:
  // Under monitor_: why a wait ends without its bytes, if it does.
  std::optional<Error> refusal_locked() const;
  // Under monitor_: whether the other readers may have [start, end): the bytes that arrived and,
  // when the file is gated, passed.
  bool readable_locked(std::uint64_t start, std::uint64_t end) const;
  // Under monitor_: one slice of a wait, counted so that an arrival wakes only when someone waits.
  void wait_slice_locked();
  // Waits until `ready` holds or a read must be refused.
  Status wait_locked(std::unique_lock<Monitor>& lock, const std::function<bool()>& ready);

  const CancelFlag cancel_;
  mutable Monitor monitor_;
  std::shared_ptr<ReadAt> read_;           // under monitor_; copied out for each read
  std::optional<std::uint64_t> size_;      // under monitor_
  PrefixRanges ranges_;                    // under monitor_
  bool gated_ = false;                     // under monitor_
  PrefixRanges passed_;                    // under monitor_: of the current generation
  bool passed_whole_at_once_ = false;      // under monitor_: the first pass covered the whole file
  std::uint64_t generation_ = 0;           // under monitor_: the times it was emptied with bytes in it
  bool size_handed_out_ = false;           // under monitor_
  bool restarted_since_ = false;           // under monitor_: emptied after the size was handed out
  bool refused_ = false;                   // under monitor_: a read was refused
  bool abandoned_ = false;                 // under monitor_
  std::optional<bool> ended_;              // under monitor_: complete or not
  int waiting_ = 0;                        // under monitor_: waits in progress
};

}  // namespace kavrel
