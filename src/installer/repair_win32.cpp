/*
 * Settles what the download has to fetch before any extraction starts. The archive's directory is
 * parsed first, then the offer is awaited and the old game compared, and the answer goes out
 * through `plan.choose`. The reuse plan reaches the extraction only when ranges were chosen.
 */
#include "installer/repair.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "installer/extract_package.h"
#include "installer/reuse_plan.h"
#include "installer/zip_reader.h"
#include "package/fetch_ranges.h"
#include "platform/file_system.h"
#include "support/format.h"

namespace kavrel {
namespace {

// Absent ranges ask for the whole package; the line reads, say, "repair=none reason=no_game".
FetchPlan::Choice whole(std::string_view reason) {
  return FetchPlan::Choice{std::nullopt, format("repair=none reason={}", reason)};
}


}  // namespace

Result<TempDir> extract_repairing(std::shared_ptr<const RandomAccessFile> archive, std::function<bool()> still_arriving,
                                  std::u16string_view work_dir, std::string_view start_path, const RepairSource& repair) {
  FetchPlan& plan = repair.plan;
  const auto extract_all = [&](std::string_view reason) {
    plan.choose(whole(reason));
    return extract_package(archive, still_arriving, work_dir, start_path);
  };
  // The directory comes first either way: with the tail over ranges, or at the end over one stream.
  Result<ZipArchive> opened = ZipArchive::open(archive);
  // The extraction gives the failure in its own words.
  if (!opened) return extract_all("directory_unreadable");
  KAVREL_TRY_ASSIGN(auto offer, plan.wait_for_offer(repair.cancel));
  if (!offer) return extract_package(archive, still_arriving, work_dir, start_path);  // the download said why
  if (!path_exists(repair.old_game)) return extract_all("no_game");

  // A cancelled comparison ends here as an error, not as a whole download.
  KAVREL_TRY_ASSIGN(auto reuse, plan_reuse(*opened, repair.old_game, ReusePlanOptions{.cancel = repair.cancel}));
  // With nothing reused, the ranges would have to cover every file's record anyway.
  if (reuse.reused.empty()) return extract_all("nothing_to_reuse");
  std::vector<ByteRange> ranges = fetch_ranges(
      reuse.fetched_records,
      FetchLayout{.piece_size = offer->piece_size, .file_size = offer->file_size, .have = offer->have});
  // Formatted before `ranges` is moved from, while its size still counts.
  std::string line = format("{} ranges={}", repair_summary(reuse), ranges.size());
  plan.choose(FetchPlan::Choice{std::move(ranges), std::move(line)});
  // Needs the same plan the ranges came from: records of reused entries may never arrive.
  return extract_package(std::move(archive), std::move(still_arriving), work_dir, start_path, reuse);
}

}  // namespace kavrel
