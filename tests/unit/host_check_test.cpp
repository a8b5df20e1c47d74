// The host check over a modelled server: the requests go through the launcher's real request path
// and body stream, and the report's verdict and lines are checked for each kind of host.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "check/host_probe.h"
#include "check/host_report.h"
#include "downloader/answer_limit.h"
#include "downloader/network/failure_code.h"
#include "downloader/resume_validator.h"
#include "scripted_transport.h"
#include "support/format.h"

namespace kavrel {
namespace {

using test::BodyScript;
using test::BodyStep;

// A static file server as far as the launcher can tell: ranges with If-Range, validators,
// redirects, a fixed status or a transport error for every request.
struct HostModel {
  std::uint64_t size = 5'000'000;
  bool ranges = true;
  std::optional<std::string> etag = "\"v1\"";
  bool etag_changes = false;  // a new ETag for every request (several servers behind one name)
  std::optional<std::string> last_modified;
  std::optional<std::string> content_length;  // sent verbatim in place of the real length
  bool without_length = false;                // no Content-Length at all
  bool partial_without_range = false;         // a GET without Range gets 206 as well
  std::optional<std::uint16_t> status;        // every request gets this status
  HttpHeaders extra;                          // added to every answer
  std::optional<TransportError> error;
  std::map<std::string, std::string> redirects;  // URL -> Location (302)
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Names must match exactly, letter case included, and the first match wins. An empty result means
// the header was not sent, which get must tell apart from an If-Range that does not match.
std::optional<std::string> header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

class ModelAgent : public DownloadAgent {
 public:
  explicit ModelAgent(HostModel model) : model_(std::move(model)) {}

  HopOutcome get(const std::string& url, const Headers& headers) override {
    int number;
    {
      std::lock_guard lock(mutex_);
      number = static_cast<int>(sent_.size());
      sent_.push_back({url, headers});
    }
    if (model_.error) return *model_.error;
    if (auto it = model_.redirects.find(url); it != model_.redirects.end())
      return test::response(302, {{"Location", it->second}});
    HttpHeaders answer = model_.extra;
    if (model_.status) return test::response(*model_.status, answer);
    std::optional<std::string> etag = model_.etag;
    if (etag && model_.etag_changes) etag = format("\"v{}\"", number);
    if (etag) answer.add("ETag", *etag);
    if (model_.last_modified) answer.add("Last-Modified", *model_.last_modified);

    std::uint64_t first = 0, last = model_.size - 1;
    bool partial = model_.partial_without_range;
    const auto range = header(headers, "Range");
    const auto if_range = header(headers, "If-Range");
    if (range && model_.ranges && (!if_range || if_range == etag || if_range == model_.last_modified)) {
      const std::string asked = range->substr(6);  // "bytes="
      first = *parse_u64(asked.substr(0, asked.find('-')));
      last = *parse_u64(asked.substr(asked.find('-') + 1));
      partial = true;
    }
    const std::uint64_t length = last - first + 1;
    if (partial) answer.add("Content-Range", format("bytes {}-{}/{}", first, last, model_.size));
    if (!model_.without_length) answer.add("Content-Length", model_.content_length.value_or(std::to_string(length)));
    HttpResponse r = test::response(partial ? 206 : 200, answer);
    auto script = std::make_shared<BodyScript>();
    script->steps.push_back(length > 1'000'000 ? BodyStep::endless() : BodyStep::data(length));
    r.body = test::scripted_body(script);
    return r;
  }

  // Returns a copy made under the lock, so the caller can read it while requests are still being
  // logged.
  std::vector<test::SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  HostModel model_;
  mutable std::mutex mutex_;
  std::vector<test::SentRequest> sent_;
};

constexpr char kUrl[] = "http://games.test/pkg.zip";
// The 64-bit type matters: 3 * kGiB is 3221225472, more than a 32-bit int can hold.
constexpr std::uint64_t kGiB = 1073741824;
// The model compares If-Range with this text character by character, so the launcher has to send
// the date back unchanged.
constexpr char kDate[] = "Tue, 01 Dec 2026 10:00:00 GMT";

struct Checked {
  HostReport report;
  std::string text;  // every line, joined by line feeds
  std::vector<test::SentRequest> sent;
};

// `limit`: the platform's limit on one answer (client_answer_limit); none, as on Windows, unless given.
Checked check(HostModel model, std::string_view url = kUrl, std::optional<std::uint64_t> limit = std::nullopt) {
  // Kept in a local so that the log can be read after the probe has finished.
  auto agent = std::make_shared<ModelAgent>(std::move(model));
  const HostFindings found = probe_host(agent, url, std::make_shared<std::atomic<bool>>(false));
  Checked c{build_host_report(found, limit), "", agent->sent()};
  // Each line gets its own line feed, the last one too, and the test of the fit host relies on
  // that when it compares the end of the text.
  for (const std::string& line : format_host_report(c.report)) c.text += line + "\n";
  return c;
}

TEST(HostCheckTest, AFitHostGetsTheProbeTheLastByteWithIfRangeAndAPlainGet) {
  HostModel model;
  model.redirects["http://games.test/pkg.zip"] = "http://cdn.test/files/pkg.zip";
  const Checked c = check(model);
  EXPECT_TRUE(c.report.launcher_will_download()) << c.text;
  EXPECT_EQ(host_exit_status(c.report), 0);
  ASSERT_EQ(c.sent.size(), 5u) << c.text;
  // The probe, through the redirect, exactly as the launcher sends it.
  EXPECT_EQ(c.sent[0].url, kUrl);
  EXPECT_EQ(c.sent[1].headers,
            (Headers{{"Accept-Encoding", "identity"}, {"Range", "bytes=0-0"}}));
  // The last byte goes to the URL that answered the probe, as a segment's request does.
  EXPECT_EQ(c.sent[2].url, "http://cdn.test/files/pkg.zip");
  EXPECT_EQ(c.sent[2].headers, (Headers{{"Accept-Encoding", "identity"},
                                        {"Range", "bytes=4999999-4999999"},
                                        {"If-Range", "\"v1\""}}));
  // The plain GET starts again at the configured URL.
  EXPECT_EQ(c.sent[3].url, kUrl);
  EXPECT_EQ(c.sent[4].headers, (Headers{{"Accept-Encoding", "identity"}}));

  EXPECT_NE(c.text.find("redirects: 1 次 / 1: http://games.test → http://cdn.test"), std::string::npos) << c.text;
  EXPECT_NE(c.text.find("final URL: http://cdn.test/files/pkg.zip"), std::string::npos);
  EXPECT_NE(c.text.find("size: 5000000 字节 / bytes"), std::string::npos);
  EXPECT_NE(c.text.find("4 个连接 / 4 connections"), std::string::npos);
  EXPECT_NE(c.text.find("possible (Range + If-Range: ETag)"), std::string::npos);
  EXPECT_NE(c.text.find("Accept-Encoding: identity honoured"), std::string::npos);
  EXPECT_EQ(c.text.find("warning"), std::string::npos) << c.text;
  EXPECT_TRUE(c.text.ends_with("结论 / verdict: 适合 / fit\n"));
}

// One host with its expected verdict. The members are filled by position, so a new one belongs at
// the end with a default, or the rows of the table have to change.
struct HostCase {
  const char* name;
  HostModel model;
  bool fit;
  std::vector<std::string> says;  // parts of the report
  std::size_t requests = 0;       // 0: not checked
  std::optional<std::uint64_t> answer_limit = std::nullopt;  // the platform's; none as on Windows
  std::vector<std::string> never = {};                        // parts the report must not have
};

// Starts from the default host, which is fit, and applies one change, so a row shows only what
// sets its host apart.
HostModel with(auto change) {
  HostModel m;
  change(m);
  return m;
}

TEST(HostCheckTest, EachKindOfHostGetsItsVerdict) {
  TransportError refused{TransportErrorKind::ConnectionFailed,
                         Error::io(IoErrorKind::ConnectionRefused, "refused", 12029), std::nullopt};
  const HostCase cases[] = {
      {"no ranges: the probe's 200 is the download, one connection, no resume",
       with([](HostModel& m) { m.ranges = false; }), true,
       {"warning: 服务器不支持范围请求", "the server ignores Range", "not possible, the server ignores Range",
        "verdict: 适合 / fit"},
       1},
      {"a small file: one connection, nothing to warn about", with([](HostModel& m) { m.size = 1'500'000; }), true,
       {"a package under 2 MiB always comes over one connection", "possible (Range + If-Range: ETag)"}},
      {"Last-Modified only: resume works, no parallel download",
       with([](HostModel& m) { m.etag.reset(); m.last_modified = kDate; }), true,
       {"no strong ETag: no parallel download", "possible (Range + If-Range: Last-Modified)",
        std::string("If-Range: ") + kDate + " → 206"}},
      {"a weak ETag only: neither parallel download nor resume",
       with([](HostModel& m) { m.etag = "W/\"v1\""; }), true,
       {"the ETag is not strong, unusable with If-Range", "no strong ETag: no parallel download",
        "a weak ETag cannot be used with If-Range"}},
      {"an ETag that changes: segments fall back, every resume starts over",
       with([](HostModel& m) { m.etag_changes = true; }), true,
       {"the 4 segments fail and the launcher falls back to one connection", "differs between two requests"}},
      {"a compressed answer breaks the package",
       with([](HostModel& m) { m.extra.add("Content-Encoding", "gzip"); }), false,
       {"Content-Encoding: gzip (探测、范围请求、普通请求 / probe, range request, plain GET)",
        "problem: 服务器无视 Accept-Encoding: identity", "verdict: 不适合 / unfit"}},
      {"Retry-After over a minute: the launcher gives up at once",
       with([](HostModel& m) { m.status = 503; m.extra.add("Retry-After", "120"); }), false,
       {"status: HTTP 503", "服务端要求 120 秒后重试: 请求下载地址失败：HTTP 503",
        "with a Retry-After of 120 s, more than 60 s: the launcher gives up at once"},
       1},
      {"Retry-After within a minute: waits, retries, still unfit now",
       with([](HostModel& m) { m.status = 503; m.extra.add("Retry-After", "30"); }), false,
       {"the launcher waits the Retry-After of 30 s, retries up to 3 times"}},
      {"404: no retry", with([](HostModel& m) { m.status = 404; }), false,
       {"the server answers HTTP 404; the launcher does not retry"}},
      {"a refused port", with([&](HostModel& m) { m.error = refused; }), false,
       {"problem: 端口拒绝连接", "the port refuses connections; the launcher retries up to 3 times",
        "kind=ConnectionRefused os_code=Some(12029)"}},
      {"a redirect from HTTPS to HTTP",
       with([](HostModel& m) { m.redirects["https://games.test/pkg.zip"] = "http://cdn.test/pkg.zip"; }), true,
       {"a redirect leaves HTTPS for HTTP", "the redirect chain mixes HTTP and HTTPS"}},
      {"a Content-Length that is not a number, without ranges",
       with([](HostModel& m) { m.ranges = false; m.content_length = "12x"; }), false,
       {"the Content-Length \"12x\" is not a number: the launcher gives up"}},
      {"a GET without Range answered with 206",
       with([](HostModel& m) { m.partial_without_range = true; m.etag = "W/\"v1\""; }), false,
       {"a GET without Range is answered with 206"}},
      {"no ranges past Wine's limit, checked under Wine: unfit, in the launcher's words",
       with([](HostModel& m) { m.ranges = false; m.size = 3 * kGiB; }), false,
       {"problem: 服务器不支持范围请求（Range 被忽略），在 Wine 下无法下载 3.0 GiB（3221225472 字节）的安装包：Wine 下一个响应最多传输 "
        "2147483647 字节 / the server ignores Range: under Wine the launcher cannot download the 3221225472 byte package",
        "verdict: 不适合 / unfit"},
       1, kWineAnswerLimit},
      {"no ranges at exactly Wine's limit, under Wine: fit",
       with([](HostModel& m) { m.ranges = false; m.size = kWineAnswerLimit; }), true, {"verdict: 适合 / fit"}, 1,
       kWineAnswerLimit, {"在 Wine 下无法下载"}},
      {"no ranges past Wine's limit, checked on Windows: fit, with a warning for players under Wine",
       with([](HostModel& m) { m.ranges = false; m.size = 3 * kGiB; }), true,
       {"warning: 在 Wine 下运行的启动器会拒绝下载：服务器不支持范围请求（Range 被忽略），在 Wine 下无法下载 3.0 GiB",
        "verdict: 适合 / fit"},
       1},
      {"Last-Modified only past Wine's limit, under Wine: unfit",
       with([](HostModel& m) { m.size = 3 * kGiB; m.etag.reset(); m.last_modified = kDate; }), false,
       {"problem: 服务器没有提供强 ETag，不能分段下载，在 Wine 下无法下载 3.0 GiB"}, 0, kWineAnswerLimit},
      {"ranges and a strong ETag past Wine's limit, under Wine: fit over four connections, no fallback",
       with([](HostModel& m) { m.size = 5 * kGiB; }), true,
       {"4 个连接 / 4 connections", "warning: 分段下载失败时无法回退到单连接：只能用单连接下载，在 Wine 下无法下载 5.0 GiB",
        "verdict: 适合 / fit"},
       0, kWineAnswerLimit, {"problem:"}},
      {"nine GiB over ranges, under Wine: the launcher's pieces of 72 MiB fit",
       with([](HostModel& m) { m.size = 9 * kGiB; }), true,
       {"4 个连接 / 4 connections, 每块 / each piece 75497472 字节 / bytes (72.0 MiB)", "verdict: 适合 / fit"}, 0,
       kWineAnswerLimit, {"problem:"}},
      {"three hundred GiB over ranges, under Wine: even each piece too long, unfit",
       with([](HostModel& m) { m.size = 300 * kGiB; }), false,
       {"problem: 分段下载时每段仍然过大，在 Wine 下无法下载 300.0 GiB（322122547200 字节）"}, 0, kWineAnswerLimit},
      // Chunked is the last of the Transfer-Encoding's codings, as the launcher reads them.
      {"no length, chunked after another coding",
       with([](HostModel& m) { m.ranges = false; m.size = 3000; m.without_length = true;
                               m.extra.add("Transfer-Encoding", "gzip, chunked"); }),
       true, {"warning: 没有 Content-Length（分块传输）"}, 1, std::nullopt, {"neither a Content-Length nor chunked"}},
      {"no length, a coding after chunked",
       with([](HostModel& m) { m.ranges = false; m.size = 3000; m.without_length = true;
                               m.extra.add("Transfer-Encoding", "chunked, gzip"); }),
       true, {"warning: 没有 Content-Length，也不是分块传输"}, 1, std::nullopt, {"(chunked)"}},
      {"no length, a coding whose name only holds the word",
       with([](HostModel& m) { m.ranges = false; m.size = 3000; m.without_length = true;
                               m.extra.add("Transfer-Encoding", "xchunked"); }),
       true, {"warning: 没有 Content-Length，也不是分块传输"}, 1, std::nullopt, {"(chunked)"}},
      {"a body shorter than its Content-Length",
       with([](HostModel& m) { m.ranges = false; m.size = 1000; m.content_length = "2000"; }), false,
       {"the body has 1000 bytes but the Content-Length says 2000"}},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool https = !c.model.redirects.empty() && c.model.redirects.begin()->first.starts_with("https:");
    const Checked got = check(c.model, https ? "https://games.test/pkg.zip" : kUrl, c.answer_limit);
    EXPECT_EQ(got.report.launcher_will_download(), c.fit) << got.text;
    EXPECT_EQ(host_exit_status(got.report), c.fit ? 0 : 1);
    for (const std::string& part : c.says) EXPECT_NE(got.text.find(part), std::string::npos) << part << "\n" << got.text;
    for (const std::string& part : c.never) EXPECT_EQ(got.text.find(part), std::string::npos) << part << "\n" << got.text;
    if (c.requests) {
      EXPECT_EQ(got.sent.size(), c.requests) << got.text;
    }
  }
}

// A probe that fails: the launcher's failure code, and the problem line that says what the launcher does.
struct FailureCase {
  const char* name;
  HostModel model;
  FailureCode code;
  std::string problem;  // the whole line, "问题 / problem: zh / en"
  std::string url = kUrl;
  bool cancelled = false;
};

// The model checks its error before anything else, so the very first request of the probe already
// fails with it.
HostModel failing(TransportError error) {
  HostModel m;
  m.error = std::move(error);
  return m;
}

// Builds a chain of the given number of redirects that starts at kUrl. With six, kUrl leads to /1,
// /1 to /2 and so on up to /5, which leads to last_location. With one, kUrl leads straight there.
HostModel redirecting(std::size_t hops, std::string last_location) {
  HostModel m;
  for (std::size_t i = 0; i < hops; ++i)
    m.redirects[i == 0 ? std::string(kUrl) : format("http://games.test/{}", i)] =
        i + 1 == hops ? last_location : format("http://games.test/{}", i + 1);
  return m;
}

std::vector<FailureCase> failure_cases() {
  // The shared tail of the Chinese half for failures that are retried. It ends with the " / "
  // separator, so the English half has to follow it directly and be closed by waits_en.
  const std::string waits = "；启动器最多重试 3 次（等待 1–2、3–6、8–16 秒），然后放弃 / ";
  const std::string waits_en = "; the launcher retries up to 3 times (after 1-2, 3-6 and 8-16 s), then gives up";
  return {
      {"an address that is not a URL", {}, FailureCode::InvalidUrl,
       "问题 / problem: 地址不是有效的 URL；启动器不重试 / the address is not a valid URL; the launcher does not retry",
       "http://"},
      {"six redirects", redirecting(6, "http://games.test/end"), FailureCode::TooManyRedirects,
       "问题 / problem: 跳转超过 5 次，启动器放弃 / more than 5 redirects: the launcher gives up"},
      {"a redirect to another scheme", redirecting(1, "ftp://games.test/pkg.zip"), FailureCode::BadRedirect,
       "问题 / problem: 跳转没有 Location、Location 无法解析，或目标不是 http/https：启动器放弃 / a redirect without a "
       "Location, with one that does not parse, or to a scheme other than http and https: the launcher gives up"},
      {"503 without Retry-After", with([](HostModel& m) { m.status = 503; }), FailureCode::HttpStatus,
       "问题 / problem: 服务器返回 HTTP 503" + waits + "the server answers HTTP 503" + waits_en},
      {"a name that does not resolve",
       failing({TransportErrorKind::Dns, Error::io(IoErrorKind::NotFound, "not resolved", 12007), std::nullopt}),
       FailureCode::NameNotResolved,
       "问题 / problem: 主机名无法解析" + waits + "the host name does not resolve" + waits_en},
      {"an untrusted certificate",
       failing({TransportErrorKind::ConnectionFailed, Error::os(12175, "security error"),
                "security error (os error 12175)"}),
       FailureCode::TlsFailed,
       "问题 / problem: TLS 失败：系统不信任证书、主机名不符，或服务器不支持 TLS 1.2 及以上" + waits +
           "TLS failed: a certificate the system does not trust, a host name that does not match, or a server "
           "without TLS 1.2 or later" + waits_en},
      {"a server that never answers",
       failing({TransportErrorKind::Io, Error::io(IoErrorKind::TimedOut, "timed out", 12002), std::nullopt}),
       FailureCode::TimedOut,
       "问题 / problem: 连接或响应超时（连接 15 秒，每次读取 60 秒）" + waits +
           "the connection or the answer timed out (15 s to connect, 60 s per read)" + waits_en},
      {"a malformed response head",
       failing({TransportErrorKind::BadHeader, Error::io(IoErrorKind::InvalidInput, "bad head", 12152), std::nullopt}),
       FailureCode::BadResponseHead,
       "问题 / problem: 请求失败；启动器不重试 / the request failed; the launcher does not retry"},
      {"a connection reset",
       failing({TransportErrorKind::Io, Error::io(IoErrorKind::ConnectionReset, "reset", 12030), std::nullopt}),
       FailureCode::ConnectionBroken,
       "问题 / problem: 请求失败" + waits + "the request failed" + waits_en},
      {"Retry-After over a minute", with([](HostModel& m) { m.status = 503; m.extra.add("Retry-After", "120"); }),
       FailureCode::ServerDelayTooLong,
       "问题 / problem: 服务器返回 HTTP 503，Retry-After 要求 120 秒后重试，超过 60 秒：启动器立即放弃 / the server answers "
       "HTTP 503 with a Retry-After of 120 s, more than 60 s: the launcher gives up at once"},
      {"Retry-After within a minute", with([](HostModel& m) { m.status = 503; m.extra.add("Retry-After", "30"); }),
       FailureCode::HttpStatus,
       "问题 / problem: 服务器返回 HTTP 503；启动器按 Retry-After 等待 30 秒，最多重试 3 次，然后放弃 / the server answers "
       "HTTP 503; the launcher waits the Retry-After of 30 s, retries up to 3 times, then gives up"},
      {"404", with([](HostModel& m) { m.status = 404; }), FailureCode::HttpStatus,
       "问题 / problem: 服务器返回 HTTP 404；启动器不重试 / the server answers HTTP 404; the launcher does not retry"},
      {"a refused port",
       failing({TransportErrorKind::ConnectionFailed, Error::io(IoErrorKind::ConnectionRefused, "refused", 12029),
                std::nullopt}),
       FailureCode::ConnectionRefused, "问题 / problem: 端口拒绝连接" + waits + "the port refuses connections" + waits_en},
      {"a cancelled check", {}, FailureCode::Cancelled, "问题 / problem: 检查被取消 / the check was cancelled", kUrl, true},
  };
}

// The cancel flag is set before the probe starts, so the cancelled case tests a check that is
// stopped from the outset, on a host that would otherwise be fit.
HostFindings probe_failing(const FailureCase& c) {
  auto agent = std::make_shared<ModelAgent>(c.model);
  return probe_host(agent, c.url, std::make_shared<std::atomic<bool>>(c.cancelled));
}

std::string joined(const HostReport& report) {
  std::string text;
  for (const std::string& line : format_host_report(report)) text += line + "\n";
  return text;
}

TEST(HostCheckTest, EveryFailureOfTheProbeSaysWhatTheLauncherDoes) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    const HostFindings found = probe_failing(c);
    ASSERT_TRUE(found.probe.failure);
    EXPECT_EQ(static_cast<int>(found.probe.failure->code), static_cast<int>(c.code)) << found.probe.failure->text();
    const HostReport report = build_host_report(found, std::nullopt);
    const std::string text = joined(report);
    EXPECT_FALSE(report.launcher_will_download()) << text;
    EXPECT_NE(text.find("\n" + c.problem + "\n"), std::string::npos) << c.problem << "\n" << text;
  }
}

// The check decides by the failure's code: the same failure in other words is judged the same,
// and only the quoted message changes.
TEST(HostCheckTest, TheLaunchersWordingCannotChangeTheVerdict) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    const HostFindings found = probe_failing(c);
    ASSERT_TRUE(found.probe.failure);
    HostFindings reworded = found;
    reworded.probe.failure->error = Error("换了说法的消息", Error("kind=TimedOut tls=x 下载已取消"));
    const HostReport said = build_host_report(found, std::nullopt);
    const HostReport resaid = build_host_report(reworded, std::nullopt);
    EXPECT_EQ(resaid.launcher_will_download(), said.launcher_will_download());
    ASSERT_EQ(resaid.issues.size(), said.issues.size()) << joined(resaid);
    for (std::size_t i = 0; i < said.issues.size(); ++i) {
      EXPECT_EQ(resaid.issues[i].blocking, said.issues[i].blocking);
      EXPECT_EQ(resaid.issues[i].zh, said.issues[i].zh);
      EXPECT_EQ(resaid.issues[i].en, said.issues[i].en);
    }
    EXPECT_NE(joined(resaid).find("the launcher's message: 换了说法的消息: kind=TimedOut"), std::string::npos)
        << joined(resaid);
  }
}

}  // namespace
}  // namespace kavrel
