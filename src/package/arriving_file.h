// A file that a download is still filling, read by someone who follows it: the package's
// extraction while the package arrives. The download says which bytes are in the file; a read
// waits until its bytes are there. Whether what was read is the file as it finally is, the reader
// learns at the end (followed_to_the_end): a download that starts over, fails or is cancelled
// refuses the reads still waiting, and what was read before a restart no longer counts.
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

  // The reader's side. Each wait looks at the cancel flag every 100 ms.
  // The file's final size, once an answer has named it (or the download has ended complete).
  Result<std::uint64_t> wait_for_size();
  // Up to buffer.size() bytes at `offset`, fewer only at the file's size, once they have arrived.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);
  // Refuses every read from now on and lets the file go once the reads in progress are over.
  void abandon();
  // Whether the download may still add bytes: it has not ended.
  bool still_arriving() const;

  // Whether every byte handed out was of the file as it finally is: the size was handed out, no
  // read was refused, the file did not start over since, and the download ended complete.
  bool followed_to_the_end() const;

 private:
  // Under monitor_: why a wait ends without its bytes, if it does.
  std::optional<Error> refusal_locked() const;
  // Waits until `ready` holds or a read must be refused.
  Status wait_locked(std::unique_lock<Monitor>& lock, const std::function<bool()>& ready);

  const CancelFlag cancel_;
  mutable Monitor monitor_;
  std::shared_ptr<ReadAt> read_;           // under monitor_; copied out for each read
  std::optional<std::uint64_t> size_;      // under monitor_
  PrefixRanges ranges_;                    // under monitor_
  bool size_handed_out_ = false;           // under monitor_
  bool restarted_since_ = false;           // under monitor_: emptied after the size was handed out
  bool refused_ = false;                   // under monitor_: a read was refused
  bool abandoned_ = false;                 // under monitor_
  std::optional<bool> ended_;              // under monitor_: complete or not
  int waiting_ = 0;                        // under monitor_: reads waiting
};

}  // namespace kavrel
