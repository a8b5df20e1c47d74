#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "installer/archive_file.h"
#include "installer/extract_package_win32.h"
#include "installer/game_entry_path.h"
#include "installer/join_inside.h"
#include "installer/merge_directory.h"
#include "installer/ordered_work.h"
#include "installer/reuse_plan_win32.h"
#include "installer/zip_reader.h"
#include "launch/start_file_check.h"
#include "platform/delete_tree.h"
#include "platform/file_io.h"
#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/link_guard.h"
#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"
#include "support/on_disk_names.h"
#include "support/utf16.h"
#include "support/windows_path.h"

namespace kavrel {
namespace {

// Large writes: the file system does far better with them than with 8 KiB pieces. A quarter of a
// MiB writes as fast as a whole one, and each of the threads holds one while the download's
// buffers are held too.
constexpr std::size_t kCopyBuffer = 256u << 10;
// Entries inflated at once, at most; more threads than this win nothing on a game package.
constexpr unsigned kMaxInflateThreads = 8;
// And while the package still arrives: the extraction cannot outrun the download then, and the
// download's threads are there beside these (under Wine every thread holds about 1 MiB of its own).
constexpr unsigned kInflateThreadsWhileArriving = 4;
// Entries handed over and not yet written, per thread: enough that no thread waits for the in-order
// step, few enough that what they hold (a name each; a reader and a handle once running) stays small.
constexpr std::size_t kWindowPerThread = 4;
// Interrupted reads in a row that an entry's copy tries again before it fails.
constexpr unsigned kInterruptedReads = 8;
// Names of handed-over files kept before the finished ones are dropped; the set holds about the jobs
// in flight instead of every file of the package (some hundred bytes each: 50,000 files took 26 MiB).
constexpr std::size_t kPendingNamesKept = 256;

bool is_plain_directory(std::u16string_view path) {
  const DWORD attributes = GetFileAttributesW(win32_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

Status write_all(HANDLE file, const std::byte* data, std::size_t size) {
  while (size > 0) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(file, data, chunk, &wrote, nullptr)) return last_os_error();
    data += wrote;
    size -= wrote;
  }
  return success();
}

// Removes the name `path` when it is one of several names of a file: in the staging tree only a
// reused file placed by a hard link has them, and opening it for writing would write into the old
// game. The other names and the data stay.
void remove_shared_name(const std::wstring& path) {
  UniqueHandle file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !GetFileInformationByHandle(file.get(), &info) || info.nNumberOfLinks < 2) return;
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

// The file of an entry, opened for writing. The staging folder is new, so the file almost never
// exists yet: CREATE_NEW makes it without the truncation CREATE_ALWAYS asks for. Under Wine that
// truncation of an empty file makes ext4 write the file out when it is closed (its guard for files
// replaced by truncation), on this thread, for every file. Whatever CREATE_NEW refuses (an earlier
// entry's file, a folder, a bad name) is left to CREATE_ALWAYS, whose result and error stay those
// of a plain overwrite; with `reusing`, an earlier entry's file that is a hard link to the old
// game loses that name first.
UniqueHandle create_entry_file(const std::wstring& path, bool reusing) {
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file && reusing) {
    remove_shared_name(path);
    file.reset(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  if (!file) file.reset(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file;
}

// One file entry, made and written on a worker thread: its reader, its file, its data.
// Set once a file's job is over (its file closed) or dropped unrun.
using JobDone = std::shared_ptr<std::atomic<bool>>;

class WriteEntry final : public OrderedJob {
 public:
  // `shown` is the entry's path as the messages name it: where it would be before the lift.
  WriteEntry(const ZipArchive& archive, const ExtractionCalls& calls, std::size_t index, std::u16string target,
             std::u16string shown, JobDone done, bool reusing)
      : archive_(archive),
        calls_(calls),
        index_(index),
        target_(std::move(target)),
        shown_(std::move(shown)),
        done_(std::move(done)),
        reusing_(reusing) {}
  WriteEntry(const WriteEntry&) = delete;
  WriteEntry& operator=(const WriteEntry&) = delete;
  ~WriteEntry() override { done_->store(true, std::memory_order_release); }

  Status run(std::span<std::byte> buffer) override {
    KAVREL_TRY_ASSIGN_WRAP(auto reader, archive_.open_entry(index_), "读取游戏 ZIP 条目失败");
    const std::wstring path = win32_path(target_);
    UniqueHandle file = create_entry_file(path, reusing_);
    if (!file) return Error(format("创建解压文件失败：{}", to_utf8_lossy(shown_)), last_os_error());
    for (unsigned interrupted = 0;;) {
      auto got = reader->read(buffer);
      if (!got) {
        // An interrupted read is tried again, a few times: a reader that keeps failing fails.
        if (got.error().io_kind() == IoErrorKind::Interrupted && ++interrupted < kInterruptedReads) continue;
        return Error(format("解压文件失败：{}", to_utf8_lossy(shown_)), got.take_error());
      }
      interrupted = 0;
      if (*got == 0) break;
      KAVREL_TRY_WRAP(write_all(file.get(), buffer.data(), *got),
                      format("解压文件失败：{}", to_utf8_lossy(shown_)));
    }
    // On the disk before the swap moves the tree in and the old game is deleted: after a power cut
    // the new tree must not hold files of zeros or of no length. Here, on the extraction's threads,
    // the flushes run while the download still arrives beside them.
    if (!calls_.flush(file.get())) return Error(format("写入解压文件失败：{}", to_utf8_lossy(shown_)), last_os_error());
    return success();
  }

 private:
  const ZipArchive& archive_;
  const ExtractionCalls& calls_;
  const std::size_t index_;
  const std::u16string target_;
  const std::u16string shown_;
  const JobDone done_;
  const bool reusing_;
};

// A reused file, placed on a worker thread: a second name for the old file (a hard link shares the
// data, and nothing in staging ever opens it for writing), or where the system refuses one
// (another volume, a file system without them, the limit of names), a copy, flushed like an
// extracted file. Either way it must still be the file the plan read: a link's file by its
// identity, size and last write; a copy by its CRC-32 as well, read while copying. A file changed
// since the plan fails the install: its data is not in what was fetched, and the old game stays
// as it is; the next attempt plans again.
class PlaceReused final : public OrderedJob {
 public:
  PlaceReused(const ZipEntry& entry, const ReusedFile& reused, const ExtractionCalls& calls, std::u16string target,
              std::u16string shown, JobDone done)
      : entry_(entry),
        reused_(reused),
        calls_(calls),
        target_(std::move(target)),
        shown_(std::move(shown)),
        done_(std::move(done)) {}
  PlaceReused(const PlaceReused&) = delete;
  PlaceReused& operator=(const PlaceReused&) = delete;
  ~PlaceReused() override { done_->store(true, std::memory_order_release); }

  Status run(std::span<std::byte> buffer) override {
    const std::wstring target = win32_path(target_);
    const std::wstring old = win32_path(reused_.old_path);
    if (may_hard_link(reused_.stamp) && calls_.hard_link(target.c_str(), old.c_str(), nullptr)) {
      UniqueHandle placed(CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      BY_HANDLE_FILE_INFORMATION info{};
      if (!placed || !GetFileInformationByHandle(placed.get(), &info))
        return Error(format("复用旧游戏文件失败：{}", to_utf8_lossy(shown_)), last_os_error());
      if (!is_unchanged(stamp_of(info), reused_.stamp)) return changed();
      return success();
    }
    return copy(old, target, buffer);
  }

 private:
  Error changed() const { return Error(format("旧游戏文件在安装期间被改动：{}", to_utf8_lossy(reused_.old_path))); }

  Status copy(const std::wstring& old, const std::wstring& target, std::span<std::byte> buffer) const {
    UniqueHandle source(CreateFileW(old.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!source || !GetFileInformationByHandle(source.get(), &info))
      return Error(format("读取旧游戏文件失败：{}", to_utf8_lossy(reused_.old_path)), last_os_error());
    if (!is_unchanged(stamp_of(info), reused_.stamp)) return changed();
    UniqueHandle file = create_entry_file(target, true);
    if (!file) return Error(format("创建解压文件失败：{}", to_utf8_lossy(shown_)), last_os_error());
    std::uint32_t crc = 0;
    std::uint64_t at = 0;
    for (;;) {
      auto got = read_file_at(source.get(), at, buffer);
      if (!got) return Error(format("读取旧游戏文件失败：{}", to_utf8_lossy(reused_.old_path)), got.take_error());
      if (*got == 0) break;
      at += *got;
      if (at > entry_.uncompressed_size) return changed();
      crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.data()), *got));
      KAVREL_TRY_WRAP(write_all(file.get(), buffer.data(), *got), format("解压文件失败：{}", to_utf8_lossy(shown_)));
    }
    if (at != entry_.uncompressed_size || crc != entry_.crc32) return changed();
    if (!calls_.flush(file.get())) return Error(format("写入解压文件失败：{}", to_utf8_lossy(shown_)), last_os_error());
    return success();
  }

  const ZipEntry& entry_;
  const ReusedFile& reused_;
  const ExtractionCalls& calls_;
  const std::u16string target_;
  const std::u16string shown_;
  const JobDone done_;
};

// Whether every entry lies inside a top-level "GameSetup" folder. Then the lift leaves exactly what
// writing each entry with that folder taken out of its path gives, and the extraction writes it
// there at once: nothing else is at the top level to meet. Not when an entry is refused (the plain
// order reports it), nor when a "GameSetup" one level in, which the lift merges into itself, is met.
bool all_inside_setup_folder(const ZipArchive& archive, const std::u16string& root) {
  if (archive.size() == 0) return false;
  for (std::size_t i = 0; i < archive.size(); ++i) {
    const ZipEntry& entry = archive.entry(i);
    auto target = join_entry_name(root, to_utf16(entry.name));
    if (!target || !is_setup_folder_name(first_name_below(root, *target))) return false;
    const std::u16string lifted = lifted_entry_path(root, *target);
    if (lifted == root ? !entry.is_directory() : is_setup_folder_name(first_name_below(root, lifted))) return false;
  }
  return true;
}

// The in-order part of the extraction. Names are checked and directories made in central-directory
// order; files are made by the jobs, in parallel. What a plain loop would do stays observable
// because a step waits for the jobs in flight before it could meet one of their files: another
// entry for the same file (the later must win), a directory where one of them makes a file, or a
// name with "~", which may be the short form of any name.
class EntrySteps {
 public:
  // With `lift`, every entry is written where the lift of the "GameSetup" folder would put it.
  // With `reuse`, the entries it names are placed from the old game and never read.
  EntrySteps(const ZipArchive& archive, const ExtractionCalls& calls, std::u16string root, bool lift,
             const ReusePlan* reuse)
      : archive_(archive), calls_(calls), root_(std::move(root)), lift_(lift), reuse_(reuse) {}

  Result<std::unique_ptr<OrderedJob>> prepare(std::size_t i, JobsInFlight& in_flight) {
    if (drain_first_) drain(in_flight);
    const ZipEntry& entry = archive_.entry(i);
    if (entry.is_directory()) {
      // Encryption, an unsupported method or a damaged local header end the extraction here,
      // before the name is looked at, for directories too. A repair does not fetch a folder's
      // record: its name is all a folder needs, and the central directory is the truth.
      if (reuse_) {
        KAVREL_TRY_WRAP(archive_.check_entry(i), "读取游戏 ZIP 条目失败");
      } else {
        KAVREL_TRY_WRAP(archive_.open_entry(i), "读取游戏 ZIP 条目失败");
      }
    }
    auto target = join_entry_name(root_, to_utf16(entry.name));
    if (!target) return reader_error_or(i, Error(format("游戏 ZIP 包含不安全路径：{}", entry.name)));
    std::u16string shown = *target;
    if (lift_) target = lifted_entry_path(root_, *target);
    if (target->find(u'~', root_.size()) != std::u16string::npos) {
      drain(in_flight);
      drain_first_ = true;
    }
    if (entry.is_directory()) {
      KAVREL_TRY(make_directories(*target, shown, in_flight));
      return std::unique_ptr<OrderedJob>();
    }
    if (auto parent = path_parent(*target)) {
      if (Status made = make_directories(*parent, path_parent(shown).value_or(*parent), in_flight); !made)
        return reader_error_or(i, made.take_error());
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (!remember(name_key(*target), done)) {
      drain(in_flight);
      remember(name_key(*target), done);
    }
    if (const ReusedFile* reused = reused_file(i))
      return std::unique_ptr<OrderedJob>(std::make_unique<PlaceReused>(entry, *reused, calls_, std::move(*target),
                                                                       std::move(shown), std::move(done)));
    return std::unique_ptr<OrderedJob>(std::make_unique<WriteEntry>(archive_, calls_, i, std::move(*target),
                                                                    std::move(shown), std::move(done), reuse_));
  }

 private:
  // A file entry's reader is opened by its job; when the step fails first, the reader's error
  // still comes first, as in a plain loop.
  Error reader_error_or(std::size_t i, Error step_error) const {
    if (archive_.entry(i).is_directory() || reused_file(i)) return step_error;
    KAVREL_TRY_WRAP(archive_.open_entry(i), "读取游戏 ZIP 条目失败");
    return step_error;
  }

  const ReusedFile* reused_file(std::size_t i) const { return reuse_ ? reuse_->find(i) : nullptr; }

  // False when a job for that file may still be running. A finished job's name is no longer needed:
  // its file is on disk, where a later entry meets it as a plain loop would.
  bool remember(std::wstring key, JobDone done) {
    if (pending_files_.size() >= prune_at_) {
      std::erase_if(pending_files_, [](const auto& pending) { return pending.second->load(std::memory_order_acquire); });
      prune_at_ = std::max(kPendingNamesKept, 2 * pending_files_.size());
    }
    const auto found = pending_files_.find(key);
    if (found != pending_files_.end() && !found->second->load(std::memory_order_acquire)) return false;
    pending_files_.insert_or_assign(std::move(key), std::move(done));
    return true;
  }

  void drain(JobsInFlight& in_flight) {
    in_flight.drain();
    pending_files_.clear();
    drain_first_ = false;
  }

  // create_directories, once per directory: nothing removes a directory during the extraction, so
  // one that was made (with its ancestors) stays. A spelling not seen yet asks the system again,
  // after the jobs in flight when one of them makes a file of that name. A failure names `shown`,
  // the directory where it would be before the lift.
  Status make_directories(const std::u16string& path, const std::u16string& shown, JobsInFlight& in_flight) {
    if (made_.contains(path)) return success();
    if (!pending_files_.empty()) {
      for (std::optional<std::u16string> p = path; p && p->size() > root_.size(); p = path_parent(*p)) {
        if (pending_files_.contains(name_key(*p))) {
          drain(in_flight);
          break;
        }
      }
    }
    if (Status made = create_directories(path); !made)
      return Error(format("创建解压目录失败：{}", to_utf8_lossy(shown)), made.take_error());
    for (std::optional<std::u16string> p = path; p && p->size() > root_.size(); p = path_parent(*p))
      if (!made_.insert(*p).second) break;
    return success();
  }

  const ZipArchive& archive_;
  const ExtractionCalls& calls_;
  const std::u16string root_;
  const bool lift_;
  const ReusePlan* const reuse_;
  std::unordered_set<std::u16string> made_;
  // Name keys of the files of the jobs handed over since the last drain, with their end: finished
  // ones are dropped when the set has grown to prune_at_.
  std::unordered_map<std::wstring, JobDone> pending_files_;
  std::size_t prune_at_ = kPendingNamesKept;
  bool drain_first_ = false;  // the last entry had a "~": nothing runs beside it
};

Status extract_entries(const ZipArchive& archive, const ExtractionCalls& calls, const std::u16string& root, bool lift,
                       const std::function<bool()>& still_arriving, const ReusePlan* reuse) {
  EntrySteps steps(archive, calls, root, lift, reuse);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxInflateThreads);
  OrderedWorkOptions options{threads, threads * kWindowPerThread, kCopyBuffer};
  if (still_arriving) {
    options.threads_now = [&still_arriving, threads] {
      return still_arriving() ? std::min(threads, kInflateThreadsWhileArriving) : threads;
    };
  }
  return run_ordered(archive.size(), options,
                     [&](std::size_t i, JobsInFlight& in_flight) { return steps.prepare(i, in_flight); });
}

Result<ZipArchive> open_directory(std::shared_ptr<const RandomAccessFile> file) {
  KAVREL_TRY_ASSIGN_WRAP(auto archive, ZipArchive::open(std::move(file)), "读取游戏 ZIP 目录失败");
  return archive;
}

// The extraction from an open archive into `staging`; every return but the last releases the
// staging directory with it.
Result<TempDir> extract_from(const ZipArchive& archive, const std::function<bool()>& still_arriving, TempDir staging,
                             std::string_view start_path, const ExtractionCalls& calls, const ReusePlan* reuse) {
  const std::u16string root = path_join(staging.path(), staged_game_name);
  KAVREL_TRY(create_directories(root));
  // Written in place when the whole package is in a "GameSetup" folder: no lift is left to do.
  const bool lifted = all_inside_setup_folder(archive, root);
  KAVREL_TRY(extract_entries(archive, calls, root, lifted, still_arriving, reuse));

  const std::u16string setup = path_join(root, game_setup_folder);
  if (!lifted && is_plain_directory(setup)) {
    KAVREL_TRY(merge_directory(setup, root));
    KAVREL_TRY_WRAP(delete_tree(setup), "清理 GameSetup 临时目录失败");
  }

  const auto start = join_inside(root, to_utf16(start_path));
  if (!start) return Error("GameInfo.start_path 必须是 Game 目录内的相对路径");
  if (!is_regular_file(from_wide(win32_path(*start))))
    return Error(format("游戏 ZIP 中未找到启动文件：{}", start_path));
  KAVREL_TRY(check_start_file(from_wide(win32_path(*start)), start_path));
  return staging;
}

}  // namespace

Result<TempDir> extract_package(std::u16string_view zip_path, std::u16string_view work_dir,
                                std::string_view start_path) {
  return extract_package(zip_path, work_dir, start_path, ExtractionCalls{});
}

Result<TempDir> extract_package(std::u16string_view zip_path, std::u16string_view work_dir,
                                std::string_view start_path, const ExtractionCalls& calls, const ReusePlan* reuse) {
  KAVREL_TRY_ASSIGN_WRAP(TempDir staging, create_temp_dir(work_dir, install_dir_prefix),
                         format("创建游戏解压临时目录失败：{}", to_utf8_lossy(work_dir)));
  KAVREL_TRY_ASSIGN_WRAP(auto file, open_archive_file(zip_path),
                         format("打开游戏压缩包失败：{}", to_utf8_lossy(zip_path)));
  KAVREL_TRY_ASSIGN(auto archive, open_directory(std::move(file)));
  return extract_from(archive, {}, std::move(staging), start_path, calls, reuse);
}

namespace {

Result<TempDir> extract_arriving(std::shared_ptr<const RandomAccessFile> file, const std::function<bool()>& still_arriving,
                                 std::u16string_view work_dir, std::string_view start_path, const ReusePlan* reuse) {
  // The directory and the first entry's first byte before the staging directory: a package that
  // arrives may be refused before they may be read (its signature, over the whole package or over
  // the piece that holds them), and then leaves nothing on disk. A reused entry's bytes are never
  // fetched: the first entry read from the archive stands for it.
  KAVREL_TRY_ASSIGN(auto archive, open_directory(file));
  for (std::size_t i = 0; i < archive.size(); ++i) {
    if (reuse && (reuse->find(i) || archive.entry(i).is_directory())) continue;
    std::byte first{};
    Result<std::size_t> read = file->read_at(archive.entry(i).local_header_offset, std::span(&first, 1));
    if (!read) return read.take_error();
    break;
  }
  KAVREL_TRY_ASSIGN_WRAP(TempDir staging, create_temp_dir(work_dir, install_dir_prefix),
                         format("创建游戏解压临时目录失败：{}", to_utf8_lossy(work_dir)));
  return extract_from(archive, still_arriving, std::move(staging), start_path, ExtractionCalls{}, reuse);
}

}  // namespace

Result<TempDir> extract_package(std::shared_ptr<const RandomAccessFile> file, std::function<bool()> still_arriving,
                                std::u16string_view work_dir, std::string_view start_path) {
  return extract_arriving(std::move(file), still_arriving, work_dir, start_path, nullptr);
}

Result<TempDir> extract_package(std::shared_ptr<const RandomAccessFile> file, std::function<bool()> still_arriving,
                                std::u16string_view work_dir, std::string_view start_path, const ReusePlan& reuse) {
  return extract_arriving(std::move(file), still_arriving, work_dir, start_path, &reuse);
}

}  // namespace kavrel
