// The download engine on Windows: the cache file on real files, and PackageDownload::run with the
// WinHTTP agent against nginx and the fault server.
#include "downloader/package_download_win32.h"

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "../unit/zip_fixture.h"
#include "downloader/cache_file_win32.h"
#include "installer/arriving_archive.h"
#include "installer/extract_package.h"
#include "platform/temp_dir.h"
#include "platform/wide.h"
#include "platform/wine.h"
#include "scratch_dir.h"
#include "support/utf16.h"
#include "test_files.h"
#include "test_servers.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

using test::read_bytes;

std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// ---- the cache file ----

TEST(CacheFileTest, WritesResetsReopensAndPublishes) {
  test::ScratchDir dir(L"kavrel-cache-");
  ASSERT_TRUE(dir.created());
  const std::wstring final_path = dir.file(L"GameSetup.zip");
  // An older package of that name is replaced on publication.
  {
    HANDLE old = CreateFileW(final_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(old, INVALID_HANDLE_VALUE);
    DWORD wrote;
    WriteFile(old, "old package", 11, &wrote, nullptr);
    CloseHandle(old);
  }
  Result<std::unique_ptr<CacheFile>> cache = create_cache_file(from_wide(final_path));
  ASSERT_TRUE(cache.ok()) << cache.error().text();
  CacheFile& file = **cache;

  std::vector<std::wstring> names = test::list(dir.path());
  ASSERT_EQ(names.size(), 2u);
  const std::wstring temp = names[0] == L"GameSetup.zip" ? names[1] : names[0];
  ASSERT_EQ(temp.size(), 10u);
  EXPECT_EQ(temp.substr(0, 4), L".tmp");
  for (wchar_t c : temp.substr(4)) EXPECT_TRUE(iswalnum(c) && c < 128) << static_cast<int>(c);
  // Wine keeps no FILE_ATTRIBUTE_TEMPORARY on its Unix file systems; Windows does.
  if (!running_under_wine()) {
    EXPECT_TRUE(GetFileAttributesW(dir.file(temp).c_str()) & FILE_ATTRIBUTE_TEMPORARY);
  }

  ASSERT_TRUE(file.write(bytes_of("stale bytes")).ok());
  ASSERT_TRUE(file.reset().ok());
  EXPECT_EQ(read_bytes(dir.file(temp)), "");
  ASSERT_TRUE(file.write(bytes_of("0123")).ok());

  {
    // Segments write at their own offsets; the gap reads as zeros until it is filled.
    Result<std::unique_ptr<CacheWriter>> tail_writer = file.reopen(10);
    ASSERT_TRUE(tail_writer.ok()) << tail_writer.error().text();
    ASSERT_TRUE((*tail_writer)->write(bytes_of("ABC")).ok());
    EXPECT_EQ(read_bytes(dir.file(temp)), std::string("0123\0\0\0\0\0\0ABC", 13));
    Result<std::unique_ptr<CacheWriter>> middle_writer = file.reopen(4);
    ASSERT_TRUE(middle_writer.ok());
    ASSERT_TRUE((*middle_writer)->write(bytes_of("456789")).ok());
  }
  ASSERT_TRUE(file.flush().ok());

  ASSERT_TRUE(file.publish().ok());
  file.close();
  EXPECT_EQ(read_bytes(final_path), "0123456789ABC");
  EXPECT_FALSE(GetFileAttributesW(final_path.c_str()) & FILE_ATTRIBUTE_TEMPORARY);
  cache = Error("dropped");  // a published file stays
  EXPECT_EQ(test::list(dir.path()), std::vector<std::wstring>{L"GameSetup.zip"});
}

TEST(CacheFileTest, DroppedUnpublishedIsDeleted) {
  test::ScratchDir dir(L"kavrel-cache-");
  ASSERT_TRUE(dir.created());
  {
    Result<std::unique_ptr<CacheFile>> cache = create_cache_file(from_wide(dir.file(L"GameSetup.zip")));
    ASSERT_TRUE(cache.ok()) << cache.error().text();
    ASSERT_TRUE((*cache)->write(bytes_of("partial")).ok());
    EXPECT_EQ(test::list(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(test::list(dir.path()).empty());
}

// What the sparse call asks and finds: DeviceIoControl is replaced here because Wine accepts
// FSCTL_SET_SPARSE and keeps no attribute. Global, as a plain function pointer is the seam.
struct DeviceCall {
  DWORD code = 0;
  DWORD in_size = 0;
  std::wstring path;              // of the handle it was made on
  LONGLONG size_at_call = -1;
};
std::vector<DeviceCall> device_calls;
DWORD device_refusal = 0;  // answer with this error instead of making the call

BOOL WINAPI recording_device_control(HANDLE handle, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                     LPDWORD returned, LPOVERLAPPED overlapped) {
  DeviceCall call{code, in_size};
  wchar_t path[MAX_PATH * 2];
  const DWORD n = GetFinalPathNameByHandleW(handle, path, MAX_PATH * 2, FILE_NAME_NORMALIZED);
  if (n > 0 && n < MAX_PATH * 2) call.path.assign(path, n);
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size)) call.size_at_call = size.QuadPart;
  device_calls.push_back(call);
  if (device_refusal != 0) {
    SetLastError(device_refusal);
    return FALSE;
  }
  return DeviceIoControl(handle, code, in, in_size, out, out_size, returned, overlapped);
}

std::optional<LONGLONG> size_of(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The segmented transfer marks the cache sparse before its segments write (tests/unit): the call
// asks FSCTL_SET_SPARSE of the cache file's own handle and leaves its length alone, so a segment
// far into the file does not make NTFS write the zeros before it inside its first write.
TEST(CacheFileTest, MakeSparseMarksTheEmptyFileWithoutExtendingIt) {
  const struct {
    const char* name;
    DWORD refusal;  // 0: the real call
  } cases[] = {{"accepted", 0}, {"a file system without sparse files", ERROR_INVALID_FUNCTION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir(L"kavrel-cache-");
    ASSERT_TRUE(dir.created());
    device_calls.clear();
    device_refusal = c.refusal;
    Result<std::unique_ptr<CacheFile>> cache =
        create_cache_file(from_wide(dir.file(L"GameSetup.zip")), CacheFileCalls{.device_control = &recording_device_control});
    ASSERT_TRUE(cache.ok()) << cache.error().text();
    const std::vector<std::wstring> names = test::list(dir.path());
    ASSERT_EQ(names.size(), 1u);
    const std::wstring temp = dir.file(names[0]);

    Status sparse = (*cache)->make_sparse();
    ASSERT_EQ(device_calls.size(), 1u);
    EXPECT_EQ(device_calls[0].code, static_cast<DWORD>(FSCTL_SET_SPARSE));
    EXPECT_EQ(device_calls[0].in_size, 0u);  // no buffer: "make sparse"
    const std::wstring tail = L"\\" + names[0];
    EXPECT_TRUE(device_calls[0].path.size() > tail.size() &&
                device_calls[0].path.compare(device_calls[0].path.size() - tail.size(), tail.size(), tail) == 0)
        << to_utf8_lossy(from_wide(device_calls[0].path));
    EXPECT_EQ(device_calls[0].size_at_call, 0);
    EXPECT_EQ(size_of(temp), std::optional<LONGLONG>(0));  // not extended in advance
    if (c.refusal == 0) {
      EXPECT_TRUE(sparse.ok()) << sparse.error().text();
      // Wine keeps no sparse attribute on its Unix file systems; Windows does.
      if (!running_under_wine()) {
        EXPECT_TRUE(GetFileAttributesW(temp.c_str()) & FILE_ATTRIBUTE_SPARSE_FILE);
      }
    } else {
      ASSERT_FALSE(sparse.ok());
      EXPECT_EQ(sparse.error().find_os_code(), std::optional<std::uint32_t>(c.refusal));
    }
    // A segment far into the file writes there; the file reaches just past it.
    Result<std::unique_ptr<CacheWriter>> tail_writer = (*cache)->reopen(100000000);
    ASSERT_TRUE(tail_writer.ok()) << tail_writer.error().text();
    ASSERT_TRUE((*tail_writer)->write(bytes_of("end")).ok());
    EXPECT_EQ(size_of(temp), std::optional<LONGLONG>(100000003));
  }
  device_refusal = 0;
}

// The publication flushes the package before the rename that gives it its final name, so that a
// "GameSetup.zip" is never zeros after a power cut; a refused flush leaves the older package and
// the unpublished file. The flush is replaced to see when it is made, and to refuse it.
struct FlushCall {
  std::wstring path;                      // of the handle it was made on
  LONGLONG size_at_call = -1;
  std::optional<std::string> final_then;  // what "GameSetup.zip" held at that moment
};
std::vector<FlushCall> flush_calls;
std::wstring flush_final_path;
DWORD flush_refusal = 0;

BOOL WINAPI recording_flush(HANDLE handle) {
  FlushCall call;
  wchar_t path[MAX_PATH * 2];
  const DWORD n = GetFinalPathNameByHandleW(handle, path, MAX_PATH * 2, FILE_NAME_NORMALIZED);
  if (n > 0 && n < MAX_PATH * 2) call.path.assign(path, n);
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size)) call.size_at_call = size.QuadPart;
  if (GetFileAttributesW(flush_final_path.c_str()) != INVALID_FILE_ATTRIBUTES) call.final_then = read_bytes(flush_final_path);
  flush_calls.push_back(call);
  if (flush_refusal != 0) {
    SetLastError(flush_refusal);
    return FALSE;
  }
  return FlushFileBuffers(handle);
}

TEST(CacheFileTest, PublishFlushesThePackageBeforeItsRename) {
  const struct {
    const char* name;
    DWORD refusal;  // 0: the real flush
  } cases[] = {{"flushed", 0}, {"a disk that fails the flush", ERROR_DISK_FULL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir(L"kavrel-cache-");
    ASSERT_TRUE(dir.created());
    flush_final_path = dir.file(L"GameSetup.zip");
    ASSERT_TRUE(test::write_file(flush_final_path, "old package"));
    flush_calls.clear();
    flush_refusal = c.refusal;
    Result<std::unique_ptr<CacheFile>> cache =
        create_cache_file(from_wide(flush_final_path), CacheFileCalls{.flush = &recording_flush});
    ASSERT_TRUE(cache.ok()) << cache.error().text();
    ASSERT_TRUE((*cache)->write(bytes_of("the new package")).ok());
    EXPECT_TRUE(flush_calls.empty());  // writes are not flushed one by one

    Status published = (*cache)->publish();
    ASSERT_EQ(flush_calls.size(), 1u);
    EXPECT_NE(flush_calls[0].path.find(L"\\.tmp"), std::wstring::npos) << to_utf8_lossy(from_wide(flush_calls[0].path));
    EXPECT_EQ(flush_calls[0].size_at_call, 15);
    EXPECT_EQ(flush_calls[0].final_then, std::optional<std::string>("old package"));  // not renamed yet
    (*cache)->close();
    if (c.refusal == 0) {
      EXPECT_TRUE(published.ok()) << published.error().text();
      EXPECT_EQ(read_bytes(flush_final_path), "the new package");
    } else {
      ASSERT_FALSE(published.ok());
      EXPECT_EQ(published.error().message(), "刷新下载缓存失败");
      EXPECT_EQ(published.error().find_os_code(), std::optional<std::uint32_t>(c.refusal));
      EXPECT_EQ(read_bytes(flush_final_path), "old package");
      EXPECT_EQ(test::list(dir.path()).size(), 2u);  // the unpublished file, until it is dropped
    }
    cache = Error("dropped");
    EXPECT_EQ(test::list(dir.path()), std::vector<std::wstring>{L"GameSetup.zip"});
  }
  flush_refusal = 0;
}

TEST(CacheFileTest, CreationFailures) {
  test::ScratchDir dir(L"kavrel-cache-");
  ASSERT_TRUE(dir.created());
  Result<std::unique_ptr<CacheFile>> rooted = create_cache_file(u"C:\\");
  ASSERT_FALSE(rooted.ok());
  EXPECT_EQ(rooted.error().text(), "缓存文件没有父目录");
  Result<std::unique_ptr<CacheFile>> missing = create_cache_file(from_wide(dir.file(L"missing\\GameSetup.zip")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "创建下载缓存失败");
  EXPECT_EQ(missing.error().find_os_code(), std::optional<std::uint32_t>(ERROR_PATH_NOT_FOUND));
}

// ---- the download against real servers ----

class Events {
 public:
  DownloadEventSink sink(std::function<void(const std::string&)> on_line = nullptr) {
    return [this, on_line](const DownloadEvent& event) {
      std::lock_guard lock(mutex_);
      if (auto* line = std::get_if<DiagnosticLine>(&event)) {
        lines_.push_back(line->text);
        if (on_line) on_line(line->text);
      } else {
        progress_.push_back(std::get<DownloadProgress>(event));
      }
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::vector<DownloadProgress> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<DownloadProgress> progress_;
};

CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct Served {
  const char* name;
  std::string url;
  std::string content;
};

TEST(PackageDownloadWin32Test, MainPaths) {
  KAVREL_REQUIRE_TEST_SERVERS();
  const auto& servers = test::test_servers();
  const std::string big = test::pattern_bytes(0, 5000000);
  ASSERT_TRUE(test::write_nginx_file("engine-download/GameSetup.zip", big));
  const std::string small = test::pattern_bytes(0, 300000);
  ASSERT_TRUE(test::write_fault_script(
      "engine-probe200", R"({"requests": [{"status": 200, "body_pattern": 300000, "headers": [["ETag", "\"p\""]]}]})"));
  ASSERT_TRUE(test::write_fault_script("engine-resume", R"({"requests": [
      {"ranges": true, "body_pattern": 300000, "headers": [["ETag", "\"r1\""]]},
      {"ranges": true, "body_pattern": 300000, "headers": [["ETag", "\"r1\""]], "close_after": 100000},
      {"ranges": true, "body_pattern": 300000, "headers": [["ETag", "\"r1\""]]}]})"));

  const struct {
    const char* name;
    std::string url;
    const std::string& content;
    std::vector<std::string> lines;  // diagnostics that must be among the lines
    std::size_t attempts;
  } cases[] = {
      {"segmented from nginx", servers.nginx_http + "/engine-download/GameSetup.zip", big, {"parallel_parts=4"}, 1},
      {"200 probe", servers.fault_url("engine-probe200", "/GameSetup.zip"), small, {}, 1},
      {"resume after a break", servers.fault_url("engine-resume", "/GameSetup.zip"), small, {"resume_offset=100000"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir(L"kavrel-download-");
    Events events;
    const std::u16string cache_dir = from_wide(dir.file(L"cache"));
    Result<DownloadedPackage> package = PackageDownload::run({cache_dir, c.url, std::nullopt, new_flag(), events.sink()});
    ASSERT_TRUE(package.ok()) << package.error().text();
    EXPECT_EQ(package->size, c.content.size());
    EXPECT_EQ(package->package_path, package->download_dir.path() + u"\\GameSetup.zip");
    EXPECT_EQ(to_utf8_lossy(package->download_dir.path()).find(to_utf8_lossy(cache_dir) + "\\.kavrelgame-download-"), 0u);
    // The directory comes with its TempDir, the one publish and release work on.
    ASSERT_NE(package->download_dir.object<TempDir>(), nullptr);
    EXPECT_EQ(package->download_dir.object<TempDir>()->path(), package->download_dir.path());
    const auto published = read_bytes(to_wide(package->package_path));
    ASSERT_TRUE(published.has_value());
    EXPECT_TRUE(*published == c.content) << "the published file differs from the served one";
    // Only the package and the lock remain in the download directory.
    auto names = test::list(to_wide(package->download_dir.path()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L".kavrelgame.lock", L"GameSetup.zip"}));
    for (const auto& line : c.lines) EXPECT_TRUE(events.has(line)) << line;
    std::size_t attempt_lines = 0;
    for (const auto& line : events.lines()) attempt_lines += line.rfind("attempt=", 0) == 0;
    EXPECT_EQ(attempt_lines, c.attempts);
    EXPECT_EQ(events.progress().back(), (DownloadProgress{c.content.size(), c.content.size(), 0}));
    package->download_dir.reset();
    EXPECT_TRUE(test::list(to_wide(cache_dir)).empty());
  }

  const auto probe200 = test::fault_requests("engine-probe200");
  ASSERT_EQ(probe200.size(), 1u);  // delivered through the probe's own response
  EXPECT_EQ(probe200[0].header("range"), "bytes=0-0");
  const auto resume = test::fault_requests("engine-resume");
  ASSERT_EQ(resume.size(), 3u);
  EXPECT_EQ(resume[0].header("range"), "bytes=0-0");
  EXPECT_FALSE(resume[1].has_header("range"));
  EXPECT_EQ(resume[2].header("range"), "bytes=100000-");
  EXPECT_EQ(resume[2].header("if-range"), "\"r1\"");
}

// One segment's connection is cut while its sibling's server has gone silent, in the body or before
// its answer: the sibling is stopped at once, so the fallback to one connection starts long before
// the client's 60 s read timeout would end the silent read.
TEST(PackageDownloadWin32Test, ABrokenSegmentStopsASilentSibling) {
  KAVREL_REQUIRE_TEST_SERVERS();
  const auto& servers = test::test_servers();
  const std::string content = test::pattern_bytes(0, 2097152);
  const struct {
    const char* name;
    const char* silence;  // the step of the sibling that goes silent
  } cases[] = {
      {"silent in the body", R"("stall_after": 65536)"},
      {"silent before the answer", R"("stall_head": true)"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "engine-silent-sibling-" + std::to_string(index++);
    // The segments' requests are the second and the third, in either order.
    const std::string step = R"({"ranges": true, "body_pattern": 2097152, "headers": [["ETag", "\"s1\""]])";
    // The broken segment is cut with a clean close, not a reset: a reset can overtake the head on
    // its way into the client, which then fails that request before it has an answer at all.
    ASSERT_TRUE(test::write_fault_script(name, R"({"requests": [)" + step + "}, " + step + R"(, "close_after": 70000}, )" +
                                                   step + ", " + c.silence + "}, " + step + "}]}"));
    test::ScratchDir dir(L"kavrel-download-");
    Events events;
    Result<DownloadedPackage> package = PackageDownload::run({from_wide(dir.file(L"cache")),
                                                              servers.fault_url(name, "/GameSetup.zip"), std::nullopt,
                                                              new_flag(), events.sink()});
    ASSERT_TRUE(package.ok()) << package.error().text();
    const auto published = read_bytes(to_wide(package->package_path));
    ASSERT_TRUE(published.has_value());
    EXPECT_TRUE(*published == content) << "the published file differs from the served one";
    EXPECT_TRUE(events.has("parallel_parts=2"));
    std::optional<long> first_elapsed;
    std::size_t attempts = 0;
    const std::regex elapsed(" elapsed_ms=([0-9]+) ");
    for (const auto& line : events.lines()) {
      if (line.rfind("attempt=", 0) != 0) continue;
      ++attempts;
      std::smatch m;
      if (line.rfind("attempt=1 ", 0) == 0 && std::regex_search(line, m, elapsed)) first_elapsed = std::stol(m[1]);
      if (line.rfind("attempt=1 ", 0) == 0) {
        EXPECT_NE(line.find("回退到单连接"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(attempts, 2u);
    ASSERT_TRUE(first_elapsed.has_value());
    std::cout << c.name << ": the segmented attempt ended after " << *first_elapsed << " ms\n";
    EXPECT_LT(*first_elapsed, 5000);
    const auto requests = test::fault_requests(name);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[3].has_header("range"));
    package->download_dir.reset();
  }
}

TEST(PackageDownloadWin32Test, A404EndsWithTheFullText) {
  KAVREL_REQUIRE_TEST_SERVERS();
  const auto& servers = test::test_servers();
  ASSERT_TRUE(test::write_fault_script("engine-404", R"({"requests": [{"status": 404, "body_text": "no"}]})"));
  test::ScratchDir dir(L"kavrel-download-");
  Events events;
  const std::u16string cache_dir = from_wide(dir.file(L"cache"));
  Result<DownloadedPackage> package =
      PackageDownload::run({cache_dir, servers.fault_url("engine-404", "/GameSetup.zip"), std::nullopt, new_flag(), events.sink()});
  ASSERT_FALSE(package.ok());
  const std::string text = package.error().text();
  const std::string head = "下载失败（已尝试 1 次）: 请求下载地址失败：HTTP 404（attempt=1 status=Some(404) downloaded=0 "
                           "expected=None elapsed_ms=";
  const std::string tail = " origins=[\"" + servers.fault + "\"]）";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  ASSERT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  const std::string elapsed = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_FALSE(elapsed.empty());
  EXPECT_EQ(elapsed.find_first_not_of("0123456789"), std::string::npos) << elapsed;
  // The download directory went with the failure.
  EXPECT_TRUE(test::list(to_wide(cache_dir)).empty());
}

TEST(PackageDownloadWin32Test, CancelDuringAWaitEndsPromptly) {
  KAVREL_REQUIRE_TEST_SERVERS();
  const auto& servers = test::test_servers();
  ASSERT_TRUE(test::write_fault_script("engine-cancel", R"({"requests": [{"status": 503}]})"));
  test::ScratchDir dir(L"kavrel-download-");
  Events events;
  CancelFlag cancel = new_flag();
  std::atomic<std::int64_t> cancelled_at{0};
  std::thread canceller;
  auto sink = events.sink([&](const std::string& line) {
    if (line.rfind("retry_delay_ms=", 0) != 0 || canceller.joinable()) return;
    canceller = std::thread([&] {
      std::this_thread::sleep_for(300ms);
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      cancel->store(true);
    });
  });
  const std::u16string cache_dir = from_wide(dir.file(L"cache"));
  Result<DownloadedPackage> package =
      PackageDownload::run({cache_dir, servers.fault_url("engine-cancel", "/GameSetup.zip"), std::nullopt, cancel, sink});
  const auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(package.ok());
  ASSERT_NE(cancelled_at.load(), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::duration(returned - cancelled_at.load()));
  std::cout << "returned " << took.count() << " ms after the flag was set\n";
  EXPECT_LT(took, 500ms);
  EXPECT_EQ(package.error().text(), "下载失败（已尝试 1 次）: 下载已取消");
  EXPECT_EQ(test::fault_requests("engine-cancel").size(), 1u);
  EXPECT_TRUE(test::list(to_wide(cache_dir)).empty());
}

// The system's answer to a second read-only handle on the cache file, which only the reader that
// follows the download asks for here (a segment's writer also writes).
HANDLE WINAPI refusing_read_only_reopen(HANDLE original, DWORD access, DWORD share, DWORD flags) {
  if (access == FILE_GENERIC_READ) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return ReOpenFile(original, access, share, flags);
}

// Without its own handle on the cache file, the extraction beside the download cannot follow it:
// the download goes on alone, that extraction is refused and does not count, and the published
// package is whole for the extraction after the download.
TEST(PackageDownloadWin32Test, AReaderTheCacheFileRefusesLeavesTheExtractionForAfterTheDownload) {
  KAVREL_REQUIRE_TEST_SERVERS();
  const std::string level = test::pattern_bytes(0, 5000000);  // four segments
  const auto built = fixture::build_zip({{.name = "bin/game.exe", .data = test::x86_pe(), .method = 8},
                                         {.name = "data/level.dat", .data = level}});
  const std::string zip(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size());
  ASSERT_TRUE(test::write_nginx_file("engine-refused-reader/GameSetup.zip", zip));
  test::ScratchDir dir(L"kavrel-download-");
  const std::u16string work = from_wide(dir.file(L".kavrelgame-work"));
  const CancelFlag cancel = new_flag();
  const auto arriving = std::make_shared<ArrivingFile>(cancel);

  // The extraction beside the download, as the worker runs it.
  std::optional<Result<TempDir>> alongside;
  std::thread follower([&] {
    Result<std::uint64_t> size = arriving->wait_for_size();
    if (!size) {
      alongside = Result<TempDir>(size.take_error());
      return;
    }
    alongside = extract_package(arriving_archive(arriving, *size), [&] { return arriving->still_arriving(); }, work,
                                "bin/game.exe");
  });
  Events events;
  Result<DownloadedPackage> package = PackageDownload::run(
      {from_wide(dir.file(L"cache")), test::test_servers().nginx_http + "/engine-refused-reader/GameSetup.zip",
       std::nullopt, cancel, events.sink(), arriving},
      CacheFileCalls{.reopen = &refusing_read_only_reopen});
  follower.join();
  ASSERT_TRUE(package.ok()) << package.error().text();
  EXPECT_TRUE(events.has("parallel_parts=4"));  // the segments' own handles were not refused
  EXPECT_TRUE(read_bytes(to_wide(package->package_path)) == zip) << "the published file differs from the served one";
  ASSERT_TRUE(alongside.has_value());
  ASSERT_FALSE(alongside->ok());
  EXPECT_EQ(alongside->error().text(), "已停止读取下载中的游戏包");
  EXPECT_FALSE(arriving->followed_to_the_end());

  Result<TempDir> staged = extract_package(package->package_path, work, "bin/game.exe");
  ASSERT_TRUE(staged.ok()) << staged.error().text();
  const std::wstring game = to_wide(staged->path()) + L"\\Game";
  EXPECT_EQ(test::read_file(game + L"\\bin\\game.exe"), test::x86_pe());
  EXPECT_TRUE(test::read_file(game + L"\\data\\level.dat") == level);
  package->download_dir.reset();
}

}  // namespace
}  // namespace kavrel
