#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "installer/game_entry_path.h"
#include "installer/ordered_work.h"
#include "installer/reuse_plan.h"
#include "installer/reuse_plan_win32.h"
#include "platform/file_io.h"
#include "platform/handle.h"
#include "platform/link_guard.h"
#include "platform/long_path.h"
#include "platform/wide.h"
#include "support/windows_path.h"

namespace kavrel {
namespace {

// Each read of an old file: large enough that the disk streams, small enough that a few threads
// hold little, and short enough that the cancel flag is looked at often.
constexpr std::size_t kReadBuffer = 256u << 10;

std::uint64_t join64(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// Whether the extraction would read the entry without refusing it: only such an entry may be
// taken from the old game, so that a package the extraction refuses is still refused.
bool readable_file_entry(const ZipEntry& entry) {
  if (entry.is_directory() || entry.encrypted) return false;
  if (entry.method == 0) return entry.compressed_size == entry.uncompressed_size;
  return entry.method == 8;
}

// The comparison of one old file with its entry, on a worker thread: `outcome` is set only when
// the file can be reused.
class CompareOldFile final : public OrderedJob {
 public:
  CompareOldFile(const ZipEntry& entry, std::u16string path, std::wstring parent_final, std::optional<OldFileStamp>& outcome,
                 const CancelFlag& cancel)
      : entry_(entry), path_(std::move(path)), parent_final_(std::move(parent_final)), outcome_(outcome), cancel_(cancel) {}

  Status run(std::span<std::byte> buffer) override {
    const std::wstring path = win32_path(path_);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return success();
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return success();
    if (join64(data.nFileSizeHigh, data.nFileSizeLow) != entry_.uncompressed_size) return success();

    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return success();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return success();
    const OldFileStamp stamp = stamp_of(info);
    if ((stamp.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        stamp.size != entry_.uncompressed_size)
      return success();
    const std::size_t cut = path.find_last_of(L'\\');
    if (!handle_is_entry_itself(file.get(), parent_final_, std::wstring_view(path).substr(cut + 1))) return success();

    std::uint32_t crc = 0;
    std::uint64_t at = 0;
    for (;;) {
      if (is_cancelled(cancel_)) return Error(kCancelledMessage);
      auto got = read_file_at(file.get(), at, buffer);
      if (!got) return success();
      if (*got == 0) break;
      crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.data()), *got));
      at += *got;
      if (at > stamp.size) return success();
    }
    if (at == stamp.size && crc == entry_.crc32) outcome_ = stamp;
    return success();
  }

 private:
  const ZipEntry& entry_;
  const std::u16string path_;
  const std::wstring parent_final_;
  std::optional<OldFileStamp>& outcome_;
  const CancelFlag& cancel_;
};

std::u16string without_trailing_separators(std::u16string_view path) {
  while (path.size() > 3 && is_path_separator(path.back())) path.remove_suffix(1);
  return std::u16string(path);
}

}  // namespace

OldFileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, join64(info.nFileIndexHigh, info.nFileIndexLow),
          join64(info.nFileSizeHigh, info.nFileSizeLow),
          join64(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime), info.dwFileAttributes};
}

bool is_unchanged(const OldFileStamp& now, const OldFileStamp& planned) {
  return now.volume == planned.volume && now.file_index == planned.file_index && now.size == planned.size &&
         now.last_write == planned.last_write;
}

bool may_hard_link(const OldFileStamp& stamp) {
  return (stamp.attributes & ~DWORD{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED}) == 0;
}

Result<ReusePlan> plan_reuse(const ZipArchive& archive, std::u16string_view old_game_dir,
                             const ReusePlanOptions& options) {
  ReusePlan plan;
  plan.old_game = without_trailing_separators(old_game_dir);
  const std::size_t count = archive.size();
  std::vector<std::optional<OldFileStamp>> outcomes(count);
  std::vector<std::u16string> old_paths(count);

  // An old Game that is itself a link is never swapped: nothing of it is read.
  auto game_is_link = is_link(plan.old_game);
  const std::wstring game_final = final_path_of(win32_path(plan.old_game));
  if (game_is_link && !*game_is_link && !game_final.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      const ZipEntry& entry = archive.entry(i);
      if (!readable_file_entry(entry)) continue;
      auto path = installed_entry_path(plan.old_game, entry.name);
      if (path && path->size() > plan.old_game.size()) old_paths[i] = std::move(*path);
    }
    const unsigned threads = std::max(1u, options.threads);
    KAVREL_TRY(run_ordered(count, OrderedWorkOptions{threads, threads * 4, kReadBuffer},
                           [&](std::size_t i, JobsInFlight&) -> Result<std::unique_ptr<OrderedJob>> {
                             if (is_cancelled(options.cancel)) return Error(kCancelledMessage);
                             if (old_paths[i].empty()) return std::unique_ptr<OrderedJob>();
                             // The folder's final path as the old game's, followed by the entry's
                             // folders: a file reached through a link anywhere below is elsewhere.
                             const std::u16string& path = old_paths[i];
                             const std::size_t cut = path.rfind(u'\\');
                             std::wstring parent_final =
                                 game_final + to_wide(std::u16string_view(path).substr(plan.old_game.size(),
                                                                                       cut - plan.old_game.size()));
                             return std::unique_ptr<OrderedJob>(std::make_unique<CompareOldFile>(
                                 archive.entry(i), path, std::move(parent_final), outcomes[i], options.cancel));
                           }));
  }

  for (std::size_t i = 0; i < count; ++i) {
    const ZipEntry& entry = archive.entry(i);
    if (outcomes[i]) {
      plan.reused.push_back({i, std::move(old_paths[i]), *outcomes[i]});
      continue;
    }
    if (!entry.is_directory()) plan.fetched_records.push_back(archive.record(i));  // a folder needs its name only
  }
  return plan;
}

}  // namespace kavrel
