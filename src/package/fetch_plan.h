// What a download fetches of a package past its tail, when the package's reader may decide: a
// repair asks only for the entries the installed game lacks. The two sides meet here once per
// download. The download offers the choice when its server honours ranges and the tail (with the
// central directory) comes first, or declines it, saying why; the reader, once it has read the
// directory and compared the installed files, answers with the ranges to fetch, or with the whole
// file. A reader that goes away without answering, or cannot follow, leaves the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/fetch_ranges.h"
#include "support/cancel_flag.h"
#include "support/error.h"
#include "support/monitor.h"

namespace kavrel {

class FetchPlan {
 public:
  // What the download has in the cache file when it offers, and how it checks pieces.
  struct Offer {
    std::uint64_t file_size = 0;
    ByteRange have;               // the tail, and the directory's pieces before it
    std::uint64_t piece_size = 0;  // the signed pieces' size, 0 when unsigned
  };
  struct Choice {
    std::optional<std::vector<ByteRange>> ranges;  // nothing: the whole file
    std::string diagnostic;  // the attempt's line: "repair=entries reused=…" or "repair=none reason=…"
  };

  FetchPlan() = default;
  FetchPlan(const FetchPlan&) = delete;
  FetchPlan& operator=(const FetchPlan&) = delete;

  // The download's side. Only the first of offer/decline counts: whether this one did.
  bool offer(const Offer& offer);
  bool decline(std::string reason);
  // After offer: waits for the reader's choice, looking at `stop` every 100 ms (then nothing).
  std::optional<Choice> wait_for_choice(const CancelFlag& stop);

  // The reader's side. Waits until the download has offered (the offer) or declined (nothing),
  // looking at `cancel` every 100 ms ("下载已取消").
  Result<std::optional<Offer>> wait_for_offer(const CancelFlag& cancel);
  // Only the first of choose/abandon counts.
  void choose(Choice choice);
  // The reader cannot follow: the whole file.
  void abandon() { choose(Choice{std::nullopt, "repair=none reason=no_reader"}); }

  // Why the download declined, once it has.
  std::optional<std::string> declined() const;

  // The download ended with only the chosen ranges (and the tail) fetched: the file holds nothing
  // anywhere else, and only what the reader asked for may be read.
  void fetched_in_part();
  bool in_part() const;

 private:
  mutable Monitor monitor_;
  std::optional<Offer> offer_;           // under monitor_
  std::optional<std::string> declined_;  // under monitor_
  std::optional<Choice> choice_;         // under monitor_
  bool in_part_ = false;                 // under monitor_
};

}  // namespace kavrel
