// Packages larger than one answer can carry through the platform's client: under Wine (a limit of
// 2,147,483,647 bytes) a download that would need a longer answer is refused from the answer's
// head, before any of its body is read, and an answer without a length that Wine's client ended at
// 4 GiB is refused after it; on Windows (no limits) the same answers are read whole.
#include "downloader/answer_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "downloader/package_download.h"
#include "downloader/segmented_transfer.h"
#include "download_test_support.h"

namespace kavrel {
namespace {

using engine_test::RecordedRequest;
using engine_test::ScriptedReply;

constexpr std::uint64_t kGiB = 1073741824;
constexpr char kTag[] = "\"big\"";
constexpr char kDate[] = "Wed, 21 Oct 2015 07:28:00 GMT";
const std::string kOrigins = "origins=[\"http://127.0.0.1:8080\"]";

// A big static file as far as the heads go; no test here reads its body (an empty one).
struct BigFile {
  std::uint64_t size = 0;
  bool ranges = true;
  bool chunked = false;                   // a 200 without Content-Length, chunked
  std::optional<std::string> etag = kTag;
  std::optional<std::string> last_modified;
  bool segments_mismatch = false;         // a request with If-Range gets the whole file

  ScriptedReply reply(const RecordedRequest& request) const {
    HttpHeaders headers;
    if (etag) headers.add("ETag", *etag);
    if (last_modified) headers.add("Last-Modified", *last_modified);
    const bool partial = request.range && ranges && !(segments_mismatch && request.if_range);
    if (!partial) {
      if (chunked) headers.add("Transfer-Encoding", "chunked");
      else headers.add("Content-Length", std::to_string(size));
      return engine_test::status_reply(200, std::move(headers));
    }
    const std::string asked = request.range->substr(6);
    const std::uint64_t first = std::stoull(asked.substr(0, asked.find('-')));
    const std::string rest = asked.substr(asked.find('-') + 1);
    const std::uint64_t last = rest.empty() ? size - 1 : std::stoull(rest);
    headers.add("Content-Range", format_range(first, last));
    headers.add("Content-Length", std::to_string(last - first + 1));
    return engine_test::status_reply(206, std::move(headers));
  }
  std::string format_range(std::uint64_t first, std::uint64_t last) const {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
  }
};

struct LimitCase {
  const char* name;
  BigFile file;
  std::optional<std::uint64_t> limit;
  std::size_t requests;  // how many were sent
  std::string error;     // the start of the final text, up to the attempt's line
  // When the segments fail: a failing segment stops its siblings, some of which may not have sent
  // theirs yet, so `requests` is then the most and one segment's request the least.
  bool segments_fail = false;
  std::optional<std::uint64_t> pieces;  // DownloadSetup::min_piece_size
  std::optional<std::string> asked;     // a Range among the requests
};

std::string refusal(int attempts, const std::string& message) {
  return "下载失败（已尝试 " + std::to_string(attempts) + " 次）: " + message + "（attempt=";
}

BigFile big(std::uint64_t size, auto change) {
  BigFile f;
  f.size = size;
  change(f);
  return f;
}

TEST(AnswerLimitTest, WhichAnswersAreRefusedBeforeTheTransfer) {
  const std::uint64_t wine = kWineAnswerLimit;
  const std::string tail = "，在 Wine 下无法下载 3.0 GiB（3221225472 字节）的安装包：Wine 下一个响应最多传输 2147483647 字节";
  const LimitCase cases[] = {
      {"no ranges: the probe's 200 past the limit is refused at once", big(3 * kGiB, [](BigFile& f) { f.ranges = false; }),
       wine, 1, refusal(1, "服务器不支持范围请求（Range 被忽略）" + tail)},
      {"no ranges at exactly the limit: read (and found short)",
       big(wine, [](BigFile& f) { f.ranges = false; }), wine, 4, refusal(4, "下载响应长度不匹配")},
      {"no ranges, no limit (Windows): read", big(3 * kGiB, [](BigFile& f) { f.ranges = false; }), std::nullopt, 4,
       refusal(4, "下载响应长度不匹配")},
      {"ranges by Last-Modified only: the plain GET's 200 is refused",
       big(3 * kGiB, [](BigFile& f) { f.etag.reset(); f.last_modified = kDate; }), wine, 2,
       refusal(1, "服务器没有提供强 ETag，不能分段下载" + tail)},
      {"a weak ETag: the same", big(3 * kGiB, [](BigFile& f) { f.etag = "W/\"big\""; }), wine, 2,
       refusal(1, "服务器没有提供强 ETag，不能分段下载" + tail)},
      {"segments that fail fall back to one connection, whose 200 is refused",
       big(3 * kGiB, [](BigFile& f) { f.segments_mismatch = true; }), wine, 6,
       refusal(2, "只能用单连接下载" + tail), true},
      {"nine GiB: even four segments are too long, refused after the probe", big(9 * kGiB, [](BigFile&) {}), wine, 1,
       refusal(1, "分段下载时每段仍然过大，在 Wine 下无法下载 9.0 GiB（9663676416 字节）的安装包：Wine 下一个响应最多传输 "
                  "2147483647 字节")},
      {"four segments of the limit, the last with 3 bytes more: refused after the probe",
       big(4 * wine + 3, [](BigFile&) {}), wine, 1,
       refusal(1, "分段下载时每段仍然过大，在 Wine 下无法下载 8.0 GiB（8589934591 字节）的安装包：Wine 下一个响应最多传输 "
                  "2147483647 字节")},
      {"nine GiB in pieces of 72 MiB: asked for, the file's last piece first; when they fail, one connection's 200 "
       "is refused",
       big(9 * kGiB, [](BigFile& f) { f.segments_mismatch = true; }), wine, 6,
       refusal(2, "只能用单连接下载，在 Wine 下无法下载 9.0 GiB（9663676416 字节）的安装包：Wine 下一个响应最多传输 "
                  "2147483647 字节"),
       true, kMinOrderedPiece,
       "bytes=" + std::to_string(9 * kGiB - 72 * 1048576) + "-" + std::to_string(9 * kGiB - 1)},
      {"three hundred GiB: even a piece is too long, refused after the probe", big(300 * kGiB, [](BigFile&) {}), wine,
       1,
       refusal(1, "分段下载时每段仍然过大，在 Wine 下无法下载 300.0 GiB（322122547200 字节）的安装包：Wine 下一个响应最多传输 "
                  "2147483647 字节"),
       false,
       kMinOrderedPiece},
      {"nine GiB, no limit (Windows): four segments, then one connection", big(9 * kGiB, [](BigFile&) {}),
       std::nullopt, 8, refusal(4, "下载响应长度不匹配"), true},
      {"no length (chunked, no ranges): nothing to refuse up front, read (and found cut)",
       big(3 * kGiB, [](BigFile& f) { f.ranges = false; f.chunked = true; }), wine, 4,
       refusal(4, "下载响应没有声明长度，在游戏包结束前中断")},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine_test::TestEnv t;
    engine_test::MemoryCacheFile cache;
    const BigFile file = c.file;
    auto agent = std::make_shared<engine_test::ScriptedAgent>(
        [file](const RecordedRequest& request, std::size_t) { return file.reply(request); });
    DownloadSetup setup = t.make(agent);
    setup.answer_limit = c.limit;
    setup.min_piece_size = c.pieces;
    Result<std::uint64_t> result = download_to_cache(setup, cache);
    if (c.asked) {
      const auto sent = agent->requests();
      EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const RecordedRequest& r) { return r.range == c.asked; }))
          << "no request for " << *c.asked;
    }
    if (c.segments_fail) {
      EXPECT_LE(agent->requests().size(), c.requests);
      EXPECT_GE(agent->requests().size(), c.requests - 3);
      const auto sent = agent->requests();
      EXPECT_TRUE(std::any_of(sent.begin() + 1, sent.end(), [](const RecordedRequest& r) { return !r.range; }))
          << "no request over one connection";
    } else {
      EXPECT_EQ(agent->requests().size(), c.requests);
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text().substr(0, c.error.size()), c.error) << result.error().text();
    EXPECT_TRUE(cache.data().empty());
  }
}

TEST(AnswerLimitTest, TheRefusalTellsTheSizeTheServerGave) {
  engine_test::TestEnv t;
  engine_test::MemoryCacheFile cache;
  BigFile file;
  file.size = 5 * kGiB;
  file.ranges = false;
  auto agent = std::make_shared<engine_test::ScriptedAgent>(
      [file](const RecordedRequest& request, std::size_t) { return file.reply(request); });
  DownloadSetup setup = t.make(agent);
  setup.answer_limit = kWineAnswerLimit;
  Result<std::uint64_t> result = download_to_cache(setup, cache);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(),
            "下载失败（已尝试 1 次）: 服务器不支持范围请求（Range 被忽略），在 Wine 下无法下载 5.0 GiB（5368709120 字节）的"
            "安装包：Wine 下一个响应最多传输 2147483647 字节（attempt=1 status=Some(200) downloaded=0 "
            "expected=Some(5368709120) elapsed_ms=0 " + kOrigins + "）");
}

// A resume whose 206 is longer than the limit: the first answer had no length (chunked) but a
// strong tag and broke off; the continuation announces the rest, past the limit.
TEST(AnswerLimitTest, AResumePastTheLimitIsRefused) {
  engine_test::TestEnv t;
  engine_test::MemoryCacheFile cache;
  const std::uint64_t total = 3 * kGiB;
  auto agent = std::make_shared<engine_test::ScriptedAgent>([total](const RecordedRequest& request, std::size_t n) {
    if (n == 0) {
      ScriptedReply r = engine_test::status_reply(200, {{"ETag", kTag}, {"Transfer-Encoding", "chunked"}});
      r.body = {std::string(1000, 'x'), IoErrorKind::ConnectionReset};
      return r;
    }
    EXPECT_EQ(request.range, "bytes=1000-");
    return engine_test::status_reply(206, {{"ETag", kTag},
                                           {"Content-Range", "bytes 1000-" + std::to_string(total - 1) + "/" +
                                                                 std::to_string(total)}});
  });
  DownloadSetup setup = t.make(agent);
  setup.answer_limit = kWineAnswerLimit;
  Result<std::uint64_t> result = download_to_cache(setup, cache);
  EXPECT_EQ(agent->requests().size(), 2u);
  ASSERT_FALSE(result.ok());
  const std::string want = "下载失败（已尝试 2 次）: 只能用单连接下载，在 Wine 下无法下载 3.0 GiB（3221225472 字节）的安装包";
  EXPECT_EQ(result.error().text().substr(0, want.size()), want) << result.error().text();
}

// ---- one answer past 4 GiB read whole (Windows) ----

// Byte value of a body position: one value per 64 KiB block, so a lost, repeated or misplaced
// block shows at the next write.
std::byte block_value(std::uint64_t offset) { return static_cast<std::byte>(((offset >> 16) * 37 + 11) & 0xFF); }

// Where the blocks of a body of `size` bytes end: its last bytes are a package's end records, so that
// without a length, too, it is whole.
std::uint64_t blocks_end(std::uint64_t size) { return size - engine_test::kPackageEndSize; }

// A body of `size` bytes handed out block by block (memset: 4 GiB stay cheap), then the end records.
class BlockBody final : public BodyReader {
 public:
  BlockBody(std::uint64_t size, std::shared_ptr<std::atomic<int>> reads)
      : size_(size), end_(engine_test::package_end(size)), reads_(std::move(reads)) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    ++*reads_;
    if (offset_ >= blocks_end(size_)) {
      const std::size_t n = std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(size_ - offset_));
      std::memcpy(buffer.data(), end_.data() + (offset_ - blocks_end(size_)), n);
      offset_ += n;
      return n;
    }
    const std::uint64_t to_block_end = 65536 - (offset_ & 0xFFFF);
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), to_block_end, blocks_end(size_) - offset_}));
    std::memset(buffer.data(), static_cast<int>(block_value(offset_)), n);
    offset_ += n;
    return n;
  }

 private:
  std::uint64_t size_, offset_ = 0;
  std::string end_;
  std::shared_ptr<std::atomic<int>> reads_;
};

// Range ignored: a 200 with the whole body, its length in a Content-Length or none (chunked).
class OneAnswerAgent final : public DownloadAgent {
 public:
  OneAnswerAgent(std::uint64_t size, bool chunked) : size_(size), chunked_(chunked) {}
  HopOutcome get(const std::string&, const std::vector<std::pair<std::string, std::string>>&) override {
    ++requests;
    HttpResponse r;
    r.status = 200;
    if (chunked_) r.headers.add("Transfer-Encoding", "chunked");
    else r.headers.add("Content-Length", std::to_string(size_));
    r.body = std::make_unique<BlockBody>(size_, reads);
    return r;
  }
  std::atomic<int> requests{0};
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);

 private:
  std::uint64_t size_;
  bool chunked_;
};

// Checks every write of blocks against the body's and keeps the count, and only the last bytes of
// a body of `size`, for the reader that looks at its end.
class CheckingCache final : public CacheFile {
 public:
  explicit CheckingCache(std::uint64_t size) : size_(size), kept_from_(size > kKept ? size - kKept : 0) {}
  Status write(std::span<const std::byte> bytes) override {
    const auto blocks = bytes.first(static_cast<std::size_t>(
        std::min<std::uint64_t>(bytes.size(), position_ < blocks_end(size_) ? blocks_end(size_) - position_ : 0)));
    if (!blocks.empty() &&
        (blocks.front() != block_value(position_) || blocks.back() != block_value(position_ + blocks.size() - 1)))
      ++wrong_writes;
    if (position_ + bytes.size() > kept_from_) {
      const auto skipped = static_cast<std::size_t>(position_ < kept_from_ ? kept_from_ - position_ : 0);
      kept_.insert(kept_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(skipped), bytes.end());
    }
    position_ += bytes.size();
    return success();
  }
  Status reset() override {
    position_ = 0;
    kept_.clear();
    return success();
  }
  Status flush() override { return success(); }
  Status publish() override {
    published = true;
    return success();
  }
  void close() override {}
  Status make_sparse() override { return success(); }
  Result<std::unique_ptr<CacheWriter>> reopen(std::uint64_t) override { return Error("no segments here"); }
  Result<std::unique_ptr<CacheReader>> open_reader() override { return std::unique_ptr<CacheReader>(new Kept(*this)); }
  const std::u16string& final_path() const override { return path_; }

  std::uint64_t position_ = 0;
  int wrong_writes = 0;
  bool published = false;

 private:
  static constexpr std::uint64_t kKept = 1 << 17;  // more than the tail a body's end is judged by
  class Kept final : public CacheReader {
   public:
    explicit Kept(const CheckingCache& cache) : cache_(cache) {}
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
      if (offset < cache_.kept_from_) return Error("not kept");
      const std::uint64_t at = offset - cache_.kept_from_;
      if (at >= cache_.kept_.size()) return std::size_t{0};
      const std::size_t n = std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(cache_.kept_.size() - at));
      std::memcpy(buffer.data(), cache_.kept_.data() + at, n);
      return n;
    }

   private:
    const CheckingCache& cache_;
  };

  std::uint64_t size_, kept_from_;
  std::vector<std::byte> kept_;
  std::u16string path_ = u"C:\\cache\\GameSetup.zip";
};

struct OneAnswerCase {
  const char* name;
  bool chunked;
  std::uint64_t size;  // of the body the client hands over
  std::optional<std::uint64_t> answer_limit, lengthless_limit;
  std::string refusal;  // a part of the failure's text; empty: read whole
  bool read_first;      // refused after its body was read
};

TEST(AnswerLimitTest, OneAnswerPastFourGiBIsReadWholeWithoutLimitsAndRefusedWithWines) {
  const std::uint64_t past = 4 * kGiB + 65536 + 1;  // past 2^32, ending inside a block
  // From where a body without a length may be cut off: Wine's near 4 GiB, here smaller (the rule is
  // the same).
  const std::uint64_t cut = 3 * 65536 + 17;
  const OneAnswerCase cases[] = {
      {"Windows, Content-Length: read whole", false, past, std::nullopt, std::nullopt, "", false},
      {"Wine, Content-Length: refused unread", false, past, kWineAnswerLimit, client_lengthless_limit(true),
       "服务器不支持范围请求（Range 被忽略），在 Wine 下无法下载 4.0 GiB（4295032833 字节）", false},
      {"Windows, chunked: read whole", true, past, std::nullopt, std::nullopt, "", false},
      {"chunked, ended by the client at its limit: refused as cut off", true, cut, kWineAnswerLimit, cut,
       "服务器不支持范围请求（Range 被忽略），响应没有声明长度，在 Wine 下收到 196625 字节时结束，可能被截断：Wine 下没有 "
       "Content-Length 的响应最多传输约 4.0 GiB（4294967296 字节）", true},
      {"chunked, ended a byte before: read whole", true, cut - 1, kWineAnswerLimit, cut, "", false},
  };
  for (const OneAnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine_test::TestEnv t;
    auto agent = std::make_shared<OneAnswerAgent>(c.size, c.chunked);
    CheckingCache cache(c.size);
    DownloadSetup setup = t.make(nullptr);
    setup.agent = agent;
    setup.answer_limit = c.answer_limit;
    setup.lengthless_limit = c.lengthless_limit;
    Result<std::uint64_t> result = download_to_cache(setup, cache);
    EXPECT_EQ(agent->requests.load(), 1);
    EXPECT_EQ(cache.wrong_writes, 0);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().text();
      EXPECT_EQ(*result, c.size);
      EXPECT_EQ(cache.position_, c.size);
      EXPECT_TRUE(cache.published);
      if (!c.chunked) {
        EXPECT_EQ(t.log.progress().back().total, c.size);
      }
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().text().find(c.refusal), std::string::npos) << result.error().text();
    EXPECT_EQ(cache.position_, c.read_first ? c.size : 0u);
    if (!c.read_first) {
      EXPECT_EQ(agent->reads->load(), 0);
    }
    EXPECT_FALSE(cache.published);
  }
}

TEST(AnswerLimitTest, OnlyWineHasLimits) {
  EXPECT_EQ(client_answer_limit(true), kWineAnswerLimit);
  EXPECT_EQ(client_answer_limit(false), std::nullopt);
  EXPECT_EQ(client_lengthless_limit(false), std::nullopt);
}

// Wine ended a 4.0 GiB chunked answer after 4,294,967,296 bytes in one run and 16 KiB before that in
// another (16 KiB chunks): both are refused, a body a chunk below the slack is not.
TEST(AnswerLimitTest, ABodyWithoutALengthEndingNearFourGiBUnderWineIsTakenForCutOff) {
  const std::optional<std::uint64_t> wine = client_lengthless_limit(true);
  const auto cause = WholeAnswerCause::RangesIgnored;
  const struct {
    std::uint64_t received;
    bool refused;
  } cases[] = {{kWineLengthlessEnd, true}, {kWineLengthlessEnd - 16384, true},
               {kWineLengthlessEnd - kWineLengthlessSlack, true}, {kWineLengthlessEnd - kWineLengthlessSlack - 16384, false},
               {3 * kGiB, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(refuse_cut_answer(c.received, wine, cause).has_value(), c.refused);
    EXPECT_FALSE(refuse_cut_answer(c.received, std::nullopt, cause));
  }
}

}  // namespace
}  // namespace kavrel
