/*
 * Runs the install pipeline over stage doubles and checks the order of what it does and what it
 * hands to each stage. A script decides which stage fails, throws or is cancelled, and the harness
 * joins it to the worker's inputs and to one event log, where calls, posts and releases of
 * directories land in sequence. The table of cases goes through run_worker and compares that whole
 * log; other tests call run_pipeline and look at the recorded arguments. When the download
 * delivers bytes, it waits for the extraction on the second thread to read them, which keeps the
 * sequence the same in each run. The last tests cover directory ownership.
 */
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/extraction_alongside.h"
#include "support/utf16.h"
#include "watchdog.h"
#include <cstring>
#include <span>

namespace kavrel {
namespace {

using Events = std::vector<std::string>;

// What the stage doubles do in one run.
struct Script {
  bool start_file_present = false;
  bool game_present = true;              // the installed game's folder is there
  // An unset text means the stage succeeds; a set one is returned as that stage's error, after the
  // call has been logged.
  std::optional<std::string> check_error, launch_error, download_error, extract_error, publish_error;
  bool cancelled_at_start = false;
  bool cancel_during_download = false;   // the window is closed while bytes arrive
  bool cancel_on_extracting = false;     // ... just after the download, before closing is refused
  bool download_throws = false;          // std::bad_alloc out of the download
  bool extract_throws = false;           // a std::runtime_error out of the extraction
  // The extraction beside the download: the download tells it the package's 7 bytes and waits
  // until it has read them.
  bool delivers = false;
  bool restarts_after_read = false;      // ... then empties the file and delivers it again
  bool checked_whole = false;            // ... gated, its bytes passing all at once once delivered
  std::optional<std::string> alongside_error;  // what that extraction returns, after its read
};

// Stage doubles that log every call, every posted update and every release into one sequence.
// A call made while the window refuses to close is marked " [no close]".
class RecordingStages final : public PipelineStages {
 public:
  // Only the script is owned here. The log and the inputs are references into the harness, which
  // has to outlive both these stages and the directories they hand out, since a release writes to
  // the log.
  RecordingStages(Script script, Events& events, const WorkerInputs& inputs)
      : script_(std::move(script)), events_(events), inputs_(inputs) {}

  // The mark is read from the gate at the moment of the call, so the log shows exactly which steps
  // run while closing is refused. Nothing locks the log: the stage that runs on the second thread
  // must not call this.
  void log(const std::string& what) { events_.push_back(what + (inputs_.close_gate->close_allowed() ? "" : " [no close]")); }

  // Not logged, so a sequence begins with the first real stage. The answer picks the path: true
  // goes on to check and launch the installed game, false to the download.
  bool is_regular_file(std::u16string_view path) override {
    examined = std::u16string(path);
    return script_.start_file_present;
  }

  // Answers for the installed game's folder, whatever path is asked for. False takes away the
  // repair and its plan.
  bool path_exists(std::u16string_view) override { return script_.game_present; }

  Status check_start_file(std::u16string_view path, std::string_view start_path) override {
    log("check");
    checked = std::u16string(path);
    checked_name = std::string(start_path);
    if (script_.check_error) return Error(*script_.check_error);
    return success();
  }

  Status launch_game(std::u16string_view path, const std::vector<std::u16string>& args) override {
    log("launch");
    launched = std::u16string(path);
    launch_args = args;
    if (script_.launch_error) return Error(*script_.launch_error);
    return success();
  }

  Result<DownloadedPackage> download_package(const PackageRequest& request) override {
    log("download");
    // As the real stage: the file learns how the download ended.
    struct End {
      // Runs on a return, an error and an exception alike, so an extraction waiting for bytes is
      // woken however the download ends. Unless the flag was set on the way out, it tells the file
      // that the download was not complete.
      ~End() { file.end(complete); }
      ArrivingFile& file;
      bool complete = false;
    } end{*request.arriving};
    download_cache_dir = request.cache_dir;
    download_url = request.game_url;
    download_key = request.package_key;
    download_plan = request.fetch_plan;
    const CancelFlag& cancel = request.cancel;
    // Compares the shared pointers: the request must carry the very flag the window sets, as a
    // copy of its value would never see a later cancel.
    EXPECT_EQ(cancel, inputs_.cancel());
    if (script_.delivers) deliver(*request.arriving);
    // Comes before any scripted cancel or failure, which is why "post Progress" follows "download"
    // even in the cases that fail.
    request.sink(DownloadProgress{std::uint64_t{7}, 7, 0});
    // The cancel comes before the exception and the error so that a script can combine it with
    // either, and the pipeline then finds both at once.
    if (script_.cancel_during_download) cancel->store(true);
    if (script_.download_throws) throw std::bad_alloc();
    if (script_.download_error) return Error(*script_.download_error);
    end.complete = script_.delivers && !cancel->load();  // a file never delivered is not complete
    // The release is logged when the pipeline lets the package go, which shows how long the
    // downloaded file is kept: past the launch on success, but gone before the dialog on failure.
    return DownloadedPackage{u"C:\\Temp\\dl\\GameSetup.zip", 7,
                             OwnedDirectory(u"C:\\Temp\\dl", [this] { log("release download"); })};
  }

  Result<OwnedDirectory> extract_package(std::u16string_view package_path, std::u16string_view work_dir,
                                         std::string_view start_path) override {
    log("extract");
    extracted = std::u16string(package_path);
    extract_work_dir = std::u16string(work_dir);
    extract_start_path = std::string(start_path);
    if (script_.extract_throws) throw std::runtime_error("zip reader fault");
    if (script_.extract_error) return Error(*script_.extract_error);
    // This directory ends in "-x" and the one made beside the download in "-a", so the published
    // path tells which extraction was used.
    return OwnedDirectory(u"C:\\L\\.kavrelgame-work\\.kavrelgame-install-x", [this] { log("release staging"); });
  }

  // On the pipeline's second thread: logs nothing itself; its staging directory's release is logged
  // where the pipeline lets it go.
  Result<OwnedDirectory> extract_arriving(const ArrivingPackage& package, std::u16string_view work_dir,
                                          std::string_view start_path) override {
    const std::shared_ptr<ArrivingFile>& arriving = package.file;
    alongside_plan = package.plan;
    alongside_game_dir = package.game_dir;
    alongside_work_dir = std::u16string(work_dir);
    alongside_start_path = std::string(start_path);
    // When the download ends without having announced a size, this returns the error and the read
    // below is never reached. The promise then stays unset, which does no harm: only a download
    // that delivers waits for it.
    KAVREL_TRY_ASSIGN(auto size, arriving->wait_for_size());
    std::string bytes(size, '\0');
    Result<std::size_t> got = arriving->read_at(0, std::as_writable_bytes(std::span(bytes)));
    // Set before the result is looked at, so that a failed read does not leave the download
    // waiting for its full ten seconds.
    read_done_.set_value();
    if (!got) return got.take_error();
    alongside_read = bytes.substr(0, *got);
    // Fails only after the read, so the download is not held up and goes on to its own end; the
    // error is kept until the pipeline asks for the extraction's result.
    if (script_.alongside_error) return Error(*script_.alongside_error);
    return OwnedDirectory(u"C:\\L\\.kavrelgame-work\\.kavrelgame-install-a", [this] { log("release staging alongside"); });
  }

  // The staging directory comes by reference and is not moved from here. It stays with the
  // pipeline, whose release of it is logged after "publish", also when publishing fails.
  Status publish_game(OwnedDirectory& staging, std::u16string_view game_dir) override {
    log("publish");
    published_from = staging.path();
    published_to = std::u16string(game_dir);
    if (script_.publish_error) return Error(*script_.publish_error);
    return success();
  }

  void show_error_dialog(std::string_view caption_suffix, const Error& error) override {
    log("dialog " + std::string(caption_suffix) + " " + error.text());
  }

  // What each stage was last given. A string stays empty when its stage was not called, which a
  // test below uses to show that the package was not extracted a second time.
  std::u16string examined, checked, launched, download_cache_dir, extracted, extract_work_dir, published_from,
      published_to;
  std::string checked_name, download_url, extract_start_path;
  std::vector<std::u16string> launch_args;
  std::optional<PackageKey> download_key;
  std::shared_ptr<FetchPlan> download_plan, alongside_plan;
  std::u16string alongside_game_dir;
  std::u16string alongside_work_dir;
  std::string alongside_start_path, alongside_read;

 private:
  // The package's 7 bytes into the file; returns once the extraction beside has read them.
  void deliver(ArrivingFile& file) {
    const std::string package = "PK-data";
    // The reader holds its own copy of the bytes, because the other thread may call it after this
    // function has returned. A read near the end is cut short: 4 bytes asked for at offset 5 give
    // the 2 that are left.
    file.attach([package](std::uint64_t offset, std::span<std::byte> buffer) -> Result<std::size_t> {
      const std::size_t n = std::min<std::size_t>(buffer.size(), package.size() - offset);
      std::memcpy(buffer.data(), package.data() + offset, n);
      return n;
    });
    // The gate has to be in place before any byte arrives; otherwise the extraction could read
    // bytes that have not passed yet.
    if (script_.checked_whole) file.gate();
    file.expect(package.size());
    file.arrived(0, package.size());
    // Lets the whole range through in one step, for the file's present generation. Until then the
    // waiting extraction gets nothing, which is why the pipeline reports it as "after_check" and
    // not "alongside".
    if (script_.checked_whole) file.pass(file.generation(), 0, package.size());
    auto read = read_done_.get_future();
    // The wait has a limit, so an extraction that never reads fails the test instead of hanging
    // it. The assertion leaves only this function; the download double then carries on.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Starting over after the read makes what was extracted come from bytes that are gone. The
    // second delivery still completes the download, so the pipeline has to drop that staging
    // directory and extract the finished package afresh.
    if (script_.restarts_after_read) {
      file.emptied();
      file.expect(package.size());
      file.arrived(0, package.size());
    }
  }

  // A promise can be set once and gives out its future once, so one stages object serves a single
  // run with delivery.
  std::promise<void> read_done_;
  Script script_;
  Events& events_;
  const WorkerInputs& inputs_;
};

struct Harness {
  // Members are built in the order they are declared, so the script's cancel settings are read
  // before the script is moved into the stages, which come last. The reporter is made while the
  // stages do not exist yet; it only keeps the reference and uses it once the pipeline runs.
  explicit Harness(Script script)
      : inputs{u"C:\\L\\Game",
               u"C:\\L\\.kavrelgame-work",
               u"C:\\Temp\\kavrelgame\\downloader",
               {u"-windowed", u"C:\\My Games\\"},
               std::make_shared<const GameInfo>(GameInfo{"bin/game.exe", std::nullopt, "http://127.0.0.1/GameSetup.zip", "demo", PackageKey{{7, 7, 7}}}),
               std::make_shared<const Reporter>(*this),
               std::make_shared<CloseGate>(std::make_shared<std::atomic<bool>>(script.cancelled_at_start))},
        cancel_on_extracting(script.cancel_on_extracting),
        stages(std::move(script), events, inputs) {}

  // Records what the pipeline reports in the one event log.
  struct Reporter final : PipelineReporter {
    explicit Reporter(Harness& h) : harness(h) {}
    void report(const DownloadEvent& event) const override {
      // Events other than a diagnostic line are logged as "post Progress" without their numbers,
      // so the sequences do not depend on byte counts or speeds.
      const auto* line = std::get_if<DiagnosticLine>(&event);
      harness.stages.log(line ? "post " + line->text : "post Progress");
    }
    void extracting(std::uint64_t package_size) const override {
      harness.stages.log("post Extracting " + std::to_string(package_size));
      // Sets the flag after logging and while the window may still close: the last moment at which
      // a cancel can stop the installation. The pipeline has to look at the flag again after this
      // call.
      if (harness.cancel_on_extracting) harness.inputs.cancel()->store(true);
    }
    void close() const override { harness.stages.log("post Close"); }
    Harness& harness;
  };

  Events events;
  WorkerInputs inputs;
  bool cancel_on_extracting;
  RecordingStages stages;
};

struct Case {
  const char* name;
  Script script;
  Events expected;
  // Gives a failing case its name in the test output, where the framework would otherwise print
  // the raw bytes of the struct.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class PipelineSequence : public ::testing::TestWithParam<Case> {};

TEST_P(PipelineSequence, RunsTheStagesInOrder) {
  Harness h(GetParam().script);
  // The copy shares the close gate with the harness through its pointer, so the gate looked at
  // after the run is the one the worker used.
  WorkerInputs inputs = h.inputs;  // run_worker consumes its own copy, as on the worker thread
  run_worker(std::move(inputs), h.stages);
  EXPECT_EQ(h.events, GetParam().expected);
  // Whatever the path, the window may close again afterwards.
  EXPECT_TRUE(h.inputs.close_gate->close_allowed());
}

const Script kInstalled{.start_file_present = true};
const Script kMissing{};

// Takes the script by value, so the two constant scripts stay as they are, and sets the one text
// field that the member pointer names.
Script with(Script s, auto field, std::string value) {
  s.*field = std::move(value);
  return s;
}

// In the expected sequences, closing is refused from after "post Extracting" until the staging
// directory is released, and is allowed again for the launch. On success "post Close" comes before
// the download is released; on failure both directories go first, then come the dialog and the
// close. A cancel seen during or just after the download ends the run without a dialog, and
// without "post Close" unless an exception ended it. A failure of the extraction beside the
// download is final: the package is not extracted again to try once more.
INSTANTIATE_TEST_SUITE_P(
    Paths, PipelineSequence,
    ::testing::Values(
        Case{"installed_game_starts_without_download", kInstalled, {"check", "launch", "post Close"}},
        Case{"installed_game_ignores_cancel",
             [] { Script s = kInstalled; s.cancelled_at_start = true; return s; }(),
             {"check", "launch", "post Close"}},
        Case{"wrong_start_file_is_reported_not_replaced",
             with(kInstalled, &Script::check_error, "游戏启动文件位数不匹配：bin/game.exe 为 x64，下载器为 x86"),
             {"check", "dialog 下载失败 游戏启动文件位数不匹配：bin/game.exe 为 x64，下载器为 x86", "post Close"}},
        Case{"installed_launch_failure",
             with(kInstalled, &Script::launch_error, "启动游戏失败，ShellExecuteW 返回 2"),
             {"check", "launch", "dialog 下载失败 启动游戏失败，ShellExecuteW 返回 2", "post Close"}},
        Case{"first_installation",
             kMissing,
             {"download", "post Progress", "post Extracting 7", "post extraction=after_download [no close]", "extract [no close]", "publish [no close]",
              "release staging [no close]", "launch", "post Close", "release download"}},
        Case{"download_failure_shows_dialog_then_closes",
             with(kMissing, &Script::download_error, "下载游戏包失败"),
             {"download", "post Progress", "dialog 下载失败 下载游戏包失败", "post Close"}},
        Case{"cancel_during_download_discards_the_error",
             [] { Script s = with(kMissing, &Script::download_error, "下载游戏包失败"); s.cancel_during_download = true; return s; }(),
             {"download", "post Progress"}},
        Case{"cancel_during_download_installs_nothing",
             [] { Script s = kMissing; s.cancel_during_download = true; return s; }(),
             {"download", "post Progress", "release download"}},
        Case{"cancel_before_closing_is_refused_installs_nothing",
             [] { Script s = kMissing; s.cancel_on_extracting = true; return s; }(),
             {"download", "post Progress", "post Extracting 7", "release download"}},
        Case{"extraction_failure",
             with(kMissing, &Script::extract_error, "游戏 ZIP 包含不安全路径：../x"),
             {"download", "post Progress", "post Extracting 7", "post extraction=after_download [no close]", "extract [no close]", "release download",
              "dialog 下载失败 游戏 ZIP 包含不安全路径：../x", "post Close"}},
        Case{"publication_failure",
             with(kMissing, &Script::publish_error, "替换游戏目录失败"),
             {"download", "post Progress", "post Extracting 7", "post extraction=after_download [no close]", "extract [no close]", "publish [no close]",
              "release staging [no close]", "release download", "dialog 下载失败 替换游戏目录失败", "post Close"}},
        Case{"exception_in_a_stage_is_shown_like_any_failure",
             [] { Script s = kMissing; s.download_throws = true; return s; }(),
             {"download", "post Progress", "dialog 下载失败 下载器内部错误: std::bad_alloc", "post Close"}},
        Case{"exception_during_installation_releases_what_it_held",
             [] { Script s = kMissing; s.extract_throws = true; return s; }(),
             {"download", "post Progress", "post Extracting 7", "post extraction=after_download [no close]", "extract [no close]", "release download",
              "dialog 下载失败 下载器内部错误: zip reader fault", "post Close"}},
        Case{"exception_after_cancel_shows_no_box",
             [] { Script s = kMissing; s.download_throws = true; s.cancel_during_download = true; return s; }(),
             {"download", "post Progress", "post Close"}},
        Case{"extraction_beside_the_download_is_installed",
             [] { Script s = kMissing; s.delivers = true; return s; }(),
             {"download", "post Progress", "post Extracting 7", "post extraction=alongside [no close]",
              "publish [no close]", "release staging alongside [no close]", "launch", "post Close", "release download"}},
        Case{"extraction_beside_a_download_checked_as_a_whole_ran_after_the_check",
             [] { Script s = kMissing; s.delivers = true; s.checked_whole = true; return s; }(),
             {"download", "post Progress", "post Extracting 7", "post extraction=after_check [no close]",
              "publish [no close]", "release staging alongside [no close]", "launch", "post Close", "release download"}},
        Case{"extraction_beside_a_download_that_started_over_is_dropped",
             [] { Script s = kMissing; s.delivers = true; s.restarts_after_read = true; return s; }(),
             {"download", "post Progress", "post Extracting 7", "release staging alongside [no close]",
              "post extraction=after_download [no close]", "extract [no close]", "publish [no close]", "release staging [no close]", "launch", "post Close",
              "release download"}},
        Case{"failure_of_the_extraction_beside_the_download_is_the_installation_s",
             [] { Script s = with(kMissing, &Script::alongside_error, "游戏 ZIP 包含不安全路径：../x"); s.delivers = true; return s; }(),
             {"download", "post Progress", "post Extracting 7", "post extraction=alongside [no close]",
              "release download", "dialog 下载失败 游戏 ZIP 包含不安全路径：../x", "post Close"}},
        Case{"extraction_beside_a_failed_download_is_dropped",
             [] { Script s = with(kMissing, &Script::download_error, "下载游戏包失败"); s.delivers = true; return s; }(),
             {"download", "post Progress", "release staging alongside", "dialog 下载失败 下载游戏包失败", "post Close"}},
        Case{"extraction_beside_a_cancelled_download_is_dropped",
             [] { Script s = kMissing; s.delivers = true; s.cancel_during_download = true; return s; }(),
             {"download", "post Progress", "release staging alongside", "release download"}},
        Case{"launch_failure_after_installation",
             with(kMissing, &Script::launch_error, "游戏启动文件不存在：C:\\L\\Game\\bin/game.exe"),
             {"download", "post Progress", "post Extracting 7", "post extraction=after_download [no close]", "extract [no close]", "publish [no close]",
              "release staging [no close]", "launch", "release download",
              "dialog 下载失败 游戏启动文件不存在：C:\\L\\Game\\bin/game.exe", "post Close"}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(PipelineTest, HandsEachStageItsInputs) {
  Harness h(kMissing);
  ASSERT_TRUE(run_pipeline(h.inputs, h.stages));
  // The start path is joined to the game folder with a backslash and keeps its own forward slash;
  // the same joined path is later launched.
  EXPECT_EQ(h.stages.examined, u"C:\\L\\Game\\bin/game.exe");
  EXPECT_EQ(h.stages.download_cache_dir, u"C:\\Temp\\kavrelgame\\downloader");
  EXPECT_EQ(h.stages.download_url, "http://127.0.0.1/GameSetup.zip");
  EXPECT_EQ(h.stages.download_key, (PackageKey{{7, 7, 7}}));
  EXPECT_EQ(h.stages.extracted, u"C:\\Temp\\dl\\GameSetup.zip");
  EXPECT_EQ(h.stages.extract_work_dir, u"C:\\L\\.kavrelgame-work");
  EXPECT_EQ(h.stages.extract_start_path, "bin/game.exe");
  EXPECT_EQ(h.stages.published_from, u"C:\\L\\.kavrelgame-work\\.kavrelgame-install-x");
  EXPECT_EQ(h.stages.published_to, u"C:\\L\\Game");
  EXPECT_EQ(h.stages.launched, u"C:\\L\\Game\\bin/game.exe");
  // The arguments are passed on as a list, so the space and the trailing backslash in the second
  // one reach the launch stage unquoted.
  EXPECT_EQ(h.stages.launch_args, (std::vector<std::u16string>{u"-windowed", u"C:\\My Games\\"}));
}

TEST(PipelineTest, TheExtractionBesideTheDownloadReadsThePackageAsItArrives) {
  Harness h([] { Script s = kMissing; s.delivers = true; return s; }());
  ASSERT_TRUE(run_pipeline(h.inputs, h.stages));
  EXPECT_EQ(h.stages.alongside_work_dir, u"C:\\L\\.kavrelgame-work");
  EXPECT_EQ(h.stages.alongside_game_dir, u"C:\\L\\Game");
  // The download and the extraction meet over one plan, and the extraction, which did not answer
  // it, left the download the whole package.
  ASSERT_TRUE(h.stages.download_plan);
  // Compares the pointers, not the contents: two separate plans would leave the download waiting
  // for an answer given to the other one.
  EXPECT_EQ(h.stages.download_plan, h.stages.alongside_plan);
  // Waiting for a choice blocks while the plan is unanswered. The watchdog then sets the cancel
  // flag to end the wait, and disarm returning true reports that it had to, so a fault shows as a
  // failure and not as a hang.
  test::Watchdog watchdog([&] { h.inputs.cancel()->store(true); });
  const std::optional<FetchPlan::Choice> choice = h.stages.download_plan->wait_for_choice(h.inputs.cancel());
  EXPECT_FALSE(watchdog.disarm()) << "the plan was left unanswered";
  ASSERT_TRUE(choice);
  // A choice without ranges asks for the whole package.
  EXPECT_FALSE(choice->ranges);
  EXPECT_EQ(h.stages.alongside_start_path, "bin/game.exe");
  EXPECT_EQ(h.stages.alongside_read, "PK-data");
  EXPECT_EQ(h.stages.published_from, u"C:\\L\\.kavrelgame-work\\.kavrelgame-install-a");
  EXPECT_EQ(h.stages.extracted, u"");  // the published package is not extracted again
}

// Without an installed game there is nothing to repair: the download gets no plan to wait for at the
// package's tail, and the diagnostic line says why.
TEST(PipelineTest, WithoutAnInstalledGameNoRepairIsOffered) {
  Harness h([] { Script s = kMissing; s.game_present = false; s.delivers = true; return s; }());
  ASSERT_TRUE(run_pipeline(h.inputs, h.stages));
  EXPECT_EQ(h.stages.download_plan, nullptr);
  EXPECT_EQ(h.stages.alongside_plan, nullptr);
  // The reason is posted ahead of the download, so it is the first event of the run. Extraction
  // beside the download goes on as usual without a plan, as the published directory shows.
  EXPECT_EQ(h.events.front(), "post repair=none reason=no_game");
  EXPECT_EQ(h.stages.published_from, u"C:\\L\\.kavrelgame-work\\.kavrelgame-install-a");
}

TEST(PipelineTest, FastPathChecksTheFileByItsConfiguredName) {
  Harness h(kInstalled);
  ASSERT_TRUE(run_pipeline(h.inputs, h.stages));
  // The stage gets both forms: the joined path to open, and the configured name, which is the
  // short form the error texts in the cases above show.
  EXPECT_EQ(h.stages.checked, u"C:\\L\\Game\\bin/game.exe");
  EXPECT_EQ(h.stages.checked_name, "bin/game.exe");
}

TEST(PipelineTest, ErrorsReachTheCallerUnchanged) {
  Harness h(with(kMissing, &Script::download_error, "下载游戏包失败"));
  // run_pipeline returns the error instead of showing it, and the text must come through with
  // nothing added, as the dialog prints it as it is.
  Status result = run_pipeline(h.inputs, h.stages);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "下载游戏包失败");
}

// A download that returned without telling the file how it ended (the real one always tells it):
// finishing the extraction beside it still ends its wait, as nothing more can arrive.
TEST(PipelineTest, FinishingTheExtractionBesideEndsItsWaitForBytesThatCannotCome) {
  Harness h(kMissing);
  const auto arriving = std::make_shared<ArrivingFile>(h.inputs.cancel());
  const auto plan = std::make_shared<FetchPlan>();
  // Constructing this starts the extraction, whose double at once waits for a size that no one
  // will announce: neither a size nor an end is given to the file here.
  ExtractionAlongside alongside(h.stages, ArrivingPackage{arriving, plan, h.inputs.game_dir, h.inputs.cancel()}, h.inputs.work_dir,
                                h.inputs.game->start_path);
  test::Watchdog watchdog([&] { h.inputs.cancel()->store(true); });
  // The cancel from the watchdog would also end the wait and give a failed result, so this
  // expectation alone proves little. The next one shows that finish ended the wait by itself.
  EXPECT_FALSE(alongside.finish());
  EXPECT_FALSE(watchdog.disarm()) << "finish waited for an extraction whose file was never ended";
}

TEST(OwnedDirectoryTest, ReleasesOnceWhereverItEnds) {
  int releases = 0;
  {
    OwnedDirectory a(u"x", [&] { ++releases; });
    OwnedDirectory b = std::move(a);
    OwnedDirectory c;
    // The directory has now passed through three holders, by move construction and by move
    // assignment. The count must still be 0, as a holder that was moved from has nothing to
    // release.
    c = std::move(b);
    EXPECT_EQ(c.path(), u"x");
    EXPECT_EQ(releases, 0);
    // An explicit reset releases at once, and the three holders going out of scope afterwards must
    // not release again.
    c.reset();
    EXPECT_EQ(releases, 1);
  }
  EXPECT_EQ(releases, 1);
  {
    OwnedDirectory held(u"y", [&] { ++releases; });
    // Assigning over a held directory releases the old one first: the count goes from 1 to 2 here.
    // The new one adds 10 only at the end of the scope, which makes 12; a release that was missed
    // or repeated would give another sum.
    held = OwnedDirectory(u"z", [&] { releases += 10; });  // the old one goes at once
    EXPECT_EQ(releases, 2);
  }
  EXPECT_EQ(releases, 12);
}

TEST(OwnedDirectoryTest, CarriesTheStagesObjectUntilItEnds) {
  // Move-only like a TempDir: its end releases the directory, unless it was moved from.
  struct Staged {
    Staged(int* counter, int n) : releases(counter), id(n) {}
    // Takes the counter and leaves null behind, so the destructor of a moved-from object counts
    // nothing. Without this each move into the holder would look like a release.
    Staged(Staged&& other) noexcept : releases(std::exchange(other.releases, nullptr)), id(other.id) {}
    Staged& operator=(Staged&&) = delete;
    ~Staged() {
      if (releases) ++*releases;
    }
    int* releases;
    int id;
  };
  int releases = 0;
  // The temporary is moved into the holder and destroyed right here. The count stays at 0 until
  // the object that is held ends.
  OwnedDirectory a = OwnedDirectory::holding(u"x", Staged(&releases, 7));
  OwnedDirectory b = std::move(a);
  ASSERT_NE(b.object<Staged>(), nullptr);
  EXPECT_EQ(b.object<Staged>()->id, 7);
  EXPECT_EQ(b.path(), u"x");
  // Asking for another type gives null, not a wrongly typed pointer, so a stage can tell whether
  // the directory carries its own kind of object.
  EXPECT_EQ(b.object<std::string>(), nullptr);  // another stage's kind of object
  // A directory made with only a release function carries no object, so there is nothing to return
  // for it either.
  EXPECT_EQ(OwnedDirectory(u"y", [] {}).object<Staged>(), nullptr);
  EXPECT_EQ(releases, 0);
  // Ends the held object, whose destructor is what counts the release here; afterwards asking for
  // it gives null and no pointer to something destroyed.
  b.reset();
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(b.object<Staged>(), nullptr);
}

}  // namespace
}  // namespace kavrel
