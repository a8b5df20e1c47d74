// Times extract_package on one package, then the deletion of what it extracted, for
// tools/bench_extract.py.
//
//   bench_extract ZIP WORK_DIR START_PATH
// Extracts ZIP into a staging directory under WORK_DIR and prints "extract_seconds=S",
// "peak_private_mib=M", "peak_working_set_mib=M" and "staging=PATH", one a line (the memory
// figures are the extraction's). Then, on the extracted tree <staging>\Game, times walks that list
// it as delete_tree does: the listing alone ("list_seconds"), with each entry's handle opened and
// closed as delete_tree opens it ("open_seconds"), and with delete_tree's link check on that handle
// ("check_seconds"); then delete_tree of the whole staging directory ("delete_seconds"), and
// prints the number of entries below Game ("entries"). The staging directory is gone afterwards.
// Exit status 0, or 1 with the error printed, 2 on bad usage.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "installer/extract_package.h"
#include "platform/delete_tree.h"
#include "platform/directory_listing.h"
#include "platform/handle.h"
#include "platform/link_guard.h"
#include "platform/long_path.h"
#include "platform/system_monitor.h"
#include "platform/wide.h"
#include "support/utf16.h"

namespace {

// What a walk does with each entry beside listing it.
enum class Per { Nothing, Open, Check };

// The recursion of delete_tree's TreeDeletion without the deletion: the same listing calls, and
// each entry opened with the same access and flags, so that the differences between the walks are
// the costs of opening and of the link check.
class Walk {
 public:
  explicit Walk(Per per) : per_(per) {}

  void contents(const std::wstring& dir, std::wstring_view dir_final) {
    auto listing = kavrel::list_directory(dir);
    if (!listing) return fail(listing.error());
    for (;;) {
      auto found = listing->next();
      if (!found) return fail(found.error());
      if (!*found) return;
      std::wstring child = dir;
      child += L'\\';
      child += (*found)->name;
      entry(child, (*found)->name, (*found)->attributes, dir_final);
    }
  }

  std::size_t entries() const { return entries_; }
  std::size_t links() const { return links_; }
  DWORD error() const { return error_; }

 private:
  void entry(const std::wstring& path, std::wstring_view name, DWORD attributes, std::wstring_view parent_final) {
    ++entries_;
    const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    std::wstring final;
    if (per_ != Per::Nothing) {
      const DWORD access = directory ? FILE_READ_ATTRIBUTES : DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
      kavrel::UniqueHandle handle(CreateFileW(path.c_str(), access, kavrel::share_all, nullptr, OPEN_EXISTING,
                                              kavrel::entry_itself_flags, nullptr));
      if (!handle) return fail(GetLastError());
      if (per_ == Per::Check) {
        final = kavrel::final_path_of(handle.get());
        if (!kavrel::is_entry_itself(final, parent_final, name)) ++links_;
      }
    }  // closed before the folder is entered, as delete_tree does
    if (directory) contents(path, final);
  }

  void fail(DWORD code) {
    if (error_ == 0) error_ = code;
  }
  void fail(const kavrel::Error& error) { fail(error.os_code().value_or(ERROR_GEN_FAILURE)); }

  Per per_;
  std::size_t entries_ = 0;
  std::size_t links_ = 0;  // entries whose handle leads elsewhere: none in an extracted tree
  DWORD error_ = 0;
};

double seconds(const LARGE_INTEGER& begin, const LARGE_INTEGER& end) {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(end.QuadPart - begin.QuadPart) / frequency.QuadPart;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  kavrel::use_system_monitors();  // the launcher's monitors, so the hand-over measured is the launcher's
  if (argc != 4) return 2;
  const std::u16string zip = kavrel::from_wide(argv[1]);
  const std::u16string work = kavrel::from_wide(argv[2]);
  const std::string start = kavrel::to_utf8_lossy(kavrel::from_wide(argv[3]));

  LARGE_INTEGER begin{}, end{};
  QueryPerformanceCounter(&begin);
  auto staged = kavrel::extract_package(zip, work, start);
  QueryPerformanceCounter(&end);
  if (!staged) {
    std::printf("error: %s\n", staged.error().text().c_str());
    return 1;
  }
  const std::u16string staging = staged->keep();
  staged->close_lock();

  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory);
  std::printf("extract_seconds=%.3f\n", seconds(begin, end));
  std::printf("peak_private_mib=%.1f\n", memory.PeakPagefileUsage / 1048576.0);
  std::printf("peak_working_set_mib=%.1f\n", memory.PeakWorkingSetSize / 1048576.0);
  std::printf("staging=%s\n", kavrel::to_utf8_lossy(staging).c_str());
  std::fflush(stdout);

  // The form delete_tree hands to the system, so every walk builds the same child paths.
  const std::wstring game = kavrel::to_wide(kavrel::to_extended_length(staging + u"\\Game"));
  std::size_t entries = 0;
  double walk_seconds[3] = {};
  for (Per per : {Per::Nothing, Per::Open, Per::Check}) {
    Walk walk(per);
    QueryPerformanceCounter(&begin);
    // delete_tree reads the final path of the folder it starts in once, with one handle.
    walk.contents(game, per == Per::Check ? kavrel::final_path_of(game) : std::wstring());
    QueryPerformanceCounter(&end);
    if (walk.error() != 0) {
      std::printf("error: walking %s failed (os error %lu)\n", kavrel::wide_to_utf8(game).c_str(), walk.error());
      return 1;
    }
    // A tree that reads as links would time another path through the check than the real one.
    if (walk.links() != 0) {
      std::printf("error: %zu entries of %s lead elsewhere\n", walk.links(), kavrel::wide_to_utf8(game).c_str());
      return 1;
    }
    if (per != Per::Nothing && walk.entries() != entries) {
      std::printf("error: the walks saw %zu and %zu entries\n", entries, walk.entries());
      return 1;
    }
    entries = walk.entries();
    walk_seconds[static_cast<int>(per)] = seconds(begin, end);
  }

  QueryPerformanceCounter(&begin);
  const kavrel::Status deleted = kavrel::delete_tree(staging);
  QueryPerformanceCounter(&end);
  if (!deleted) {
    std::printf("error: %s\n", deleted.error().text().c_str());
    return 1;
  }
  if (GetFileAttributesW(kavrel::to_wide(kavrel::to_extended_length(staging)).c_str()) != INVALID_FILE_ATTRIBUTES) {
    std::printf("error: the staging directory is still there after delete_tree\n");
    return 1;
  }
  std::printf("entries=%zu\n", entries);
  std::printf("list_seconds=%.4f\n", walk_seconds[0]);
  std::printf("open_seconds=%.4f\n", walk_seconds[1]);
  std::printf("check_seconds=%.4f\n", walk_seconds[2]);
  std::printf("delete_seconds=%.3f\n", seconds(begin, end));
  return 0;
}
