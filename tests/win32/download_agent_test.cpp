// The transport against real servers on 127.0.0.1: the WinHTTP agent, execute_request and the body
// stream together, as the download engine uses them.
#include "downloader/network/download_agent_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "downloader/network/body_stream.h"
#include "downloader/network/request.h"
#include "test_servers.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::test_servers;

// Each call makes a new flag that starts false, so a test that sets its flag cannot cancel another
// test's request.
CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Built on first use and then shared by the tests that pass no agent of their own. If creation
// fails, the failure is recorded on that first call and later callers get the default-constructed
// agent. EXPECT is used because gtest's ASSERT macros return without a value, which a function
// returning one cannot do.
const SharedDownloadAgent& shared_agent() {
  static const SharedDownloadAgent agent = [] {
    Result<SharedDownloadAgent> made = create_download_agent();
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : SharedDownloadAgent();
  }();
  return agent;
}

// "127.0.0.1:PORT" of a "http://127.0.0.1:PORT" endpoint.
std::string authority(const std::string& endpoint) { return endpoint.substr(endpoint.find("//") + 2); }

// What one call of execute_request left behind. response() and failure() point into this object's
// outcome, and one of them is null depending on what the outcome holds, so a test asserts the one
// it expects before it dereferences it. The trace is kept apart from the outcome and can be read
// after a failure too.
struct Fetched {
  RequestOutcome outcome;
  AttemptTrace trace;

  const Response* response() const { return std::get_if<Response>(&outcome); }
  const DownloadFailure* failure() const { return std::get_if<DownloadFailure>(&outcome); }
  // Lets an assertion print the failure without dereferencing null when the outcome was a response
  // after all.
  std::string failure_text() const { return failure() ? failure()->text() : "(a response)"; }
};

// The defaults cover a plain request that nobody cancels. A test that cancels passes its own flag,
// and must hand the same one to read_body, because the body is read after this returns. The clock
// is a parameter so that a Retry-After date can be measured from a fixed moment.
Fetched fetch(const std::string& url, std::optional<std::string> range = std::nullopt,
              std::optional<std::string> if_range = std::nullopt, const SharedDownloadAgent& agent = shared_agent(),
              const CancelFlag& cancel = fresh_flag(), const SystemClock& clock = system_now) {
  // The outcome starts as a failure reading "not run", which the next line overwrites. The trace
  // is filled in place by the call.
  Fetched f{DownloadFailure::make(FailureCode::Internal, Error("not run"), false), {}};
  f.outcome = execute_request(agent, {url, range, if_range}, f.trace, cancel, clock);
  return f;
}

// The bytes that arrived before the end or the error. An empty error means the stream ended with a
// zero-length read.
struct Body {
  std::string bytes;
  std::size_t largest_read = 0;
  std::optional<Error> error;
};

// Moves the Response out of f, so status, URL and headers have to be checked, or copied, before
// this call. If f holds a failure, or the stream does not open, the test is marked failed and an
// empty Body comes back, which lets the caller's own checks run on.
Body read_body(Fetched& f, const CancelFlag& cancel = fresh_flag()) {
  Body body;
  auto* response = std::get_if<Response>(&f.outcome);
  if (!response) {
    ADD_FAILURE() << f.failure_text();
    return body;
  }
  auto opened = open_body_stream(std::move(*response), cancel);
  if (!std::holds_alternative<BodyStream>(opened)) {
    ADD_FAILURE() << std::get<DownloadFailure>(opened).text();
    return body;
  }
  BodyStream& stream = std::get<BodyStream>(opened);
  std::vector<std::byte> buffer(BodyStream::kChunkSize);
  for (;;) {
    Result<std::size_t> n = stream.read(buffer);
    // An error ends the loop but keeps the bytes read before it, and the timeout test compares
    // exactly those.
    if (!n) {
      body.error = n.take_error();
      return body;
    }
    // A read of zero bytes is the end of the body, not a pause.
    if (*n == 0) return body;
    body.largest_read = std::max(body.largest_read, *n);
    // Append just the n bytes of this read: the rest of the buffer still holds data from earlier
    // reads.
    body.bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// The five Location values are an absolute path, a relative reference, a URL without a scheme, a
// full URL and an absolute path again, one for each redirect status. The second half points a URL
// at itself to find where following stops.
TEST(DownloadAgentTest, FiveRedirectsOfEveryFormPassAndASixthFails) {
  KAVREL_REQUIRE_TEST_SERVERS();
  const std::string fault = authority(test_servers().fault);
  const std::string other = "localhost:" + fault.substr(fault.find(':') + 1);  // another origin, same server
  ASSERT_TRUE(test::write_fault_script("agent-redirects", R"({"requests": [
      {"status": 301, "headers": [["Location", "/agent-redirects/2"]]},
      {"status": 302, "headers": [["Location", "3?q=1"]]},
      {"status": 303, "headers": [["Location", "//)" + other + R"(/agent-redirects/4"]]},
      {"status": 307, "headers": [["Location", "http://)" + fault + R"(/agent-redirects/5"]]},
      {"status": 308, "headers": [["Location", "/agent-redirects/6"]]},
      {"status": 200, "body_text": "arrived"}]})"));
  // Range and If-Range are set on the first request so that the log can show them repeated after
  // each redirect, the one to another origin included. The quotes inside "v1" belong to the entity
  // tag.
  Fetched f = fetch(test_servers().fault_url("agent-redirects", "/1"), "bytes=0-", "\"v1\"");
  ASSERT_TRUE(f.response()) << f.failure_text();
  EXPECT_EQ(f.response()->status, 200);
  EXPECT_EQ(f.response()->url, test_servers().fault_url("agent-redirects", "/6"));
  const std::string a = "http://" + fault, b = "http://" + other;
  EXPECT_EQ(f.trace.origins, (std::vector<std::string>{a, a, a, b, a, a}));
  EXPECT_EQ(read_body(f).bytes, "arrived");

  const auto log = test::fault_requests("agent-redirects");
  ASSERT_EQ(log.size(), 6u);
  // The relative "3?q=1" replaces the last segment of /agent-redirects/2 and brings its own query.
  EXPECT_EQ(log[2].path, "/agent-redirects/3?q=1");
  for (const auto& request : log) {
    SCOPED_TRACE(request.path);
    EXPECT_EQ(request.method, "GET");
    // Identity asks for the bytes without compression, so that offsets in a range count bytes of
    // the file itself.
    EXPECT_EQ(request.header("accept-encoding"), "identity");
    EXPECT_EQ(request.header("range"), "bytes=0-");
    EXPECT_EQ(request.header("if-range"), "\"v1\"");
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_EQ(request.header("user-agent"), "KavrelLauncher/" KAVREL_VERSION);
  }

  // The script has a single step, and the test counts on it answering each request of the loop.
  ASSERT_TRUE(test::write_fault_script("agent-redirect-loop",
                                       R"({"requests": [{"status": 302, "headers": [["Location", "/agent-redirect-loop"]]}]})"));
  Fetched loop = fetch(test_servers().fault_url("agent-redirect-loop"));
  EXPECT_EQ(loop.failure_text(), "下载地址跳转次数过多");
  // The first request plus five followed redirects make six. The sixth redirect is refused before
  // a seventh request goes out, and the server's own log agrees.
  EXPECT_EQ(loop.trace.origins.size(), 6u);
  EXPECT_EQ(test::fault_requests("agent-redirect-loop").size(), 6u);
}

// Which answers execute_request hands on as a response and which it turns into a failure, with the
// failure's wording, retry flag and delay. The clock is pinned to midnight, so the Retry-After
// date twenty seconds later gives 20 s whenever the test runs.
TEST(DownloadAgentTest, StatusesAndServerDelays) {
  KAVREL_REQUIRE_TEST_SERVERS();
  // 2026-01-01T00:00:00Z for the Retry-After date.
  const SystemTicks now(1767225600LL * 10'000'000);
  // For a case that expects "response", the retryable and delay fields are not looked at.
  struct Case {
    const char* name;
    const char* step;
    bool ranged;
    std::string expected;  // "response" or the failure's text
    bool retryable;
    std::chrono::milliseconds delay;
  };
  // The rules the rows pin down: 416 is a response with or without a range, but 412 only with one.
  // A Retry-After of 60 s is still retryable, while 61 s makes the same 503 final and puts the
  // wait in front of the text. The delay is reported even where no retry follows, as for 61 s and
  // for the 404 with 10 s.
  const std::vector<Case> cases = {
      {"ftp-location", R"({"status": 302, "headers": [["Location", "ftp://127.0.0.1/x"]]})", false, "下载地址跳转无效", false, 0ms},
      {"no-location", R"({"status": 302})", false, "下载地址跳转无效", false, 0ms},
      {"not-modified", R"({"status": 304})", false, "请求下载地址失败：HTTP 304", false, 0ms},
      {"412-plain", R"({"status": 412})", false, "请求下载地址失败：HTTP 412", false, 0ms},
      {"412-ranged", R"({"status": 412})", true, "response", false, 0ms},
      {"416-plain", R"({"status": 416})", false, "response", false, 0ms},
      {"416-ranged", R"({"status": 416})", true, "response", false, 0ms},
      {"503-30", R"({"status": 503, "headers": [["Retry-After", "30"]]})", false, "请求下载地址失败：HTTP 503", true, 30s},
      {"503-60", R"({"status": 503, "headers": [["Retry-After", "60"]]})", false, "请求下载地址失败：HTTP 503", true, 60s},
      {"503-61", R"({"status": 503, "headers": [["Retry-After", "61"]]})", false,
       "服务端要求 61 秒后重试: 请求下载地址失败：HTTP 503", false, 61s},
      {"503-date", R"({"status": 503, "headers": [["Retry-After", "Thu, 01 Jan 2026 00:00:20 GMT"]]})", false,
       "请求下载地址失败：HTTP 503", true, 20s},
      {"404-10", R"({"status": 404, "headers": [["Retry-After", "10"]]})", false, "请求下载地址失败：HTTP 404", false, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("agent-status-") + c.name;
    ASSERT_TRUE(test::write_fault_script(name, std::string(R"({"requests": [)") + c.step + "]}"));
    Fetched f = fetch(test_servers().fault_url(name), c.ranged ? std::optional<std::string>("bytes=0-0") : std::nullopt,
                      std::nullopt, shared_agent(), fresh_flag(), [now] { return now; });
    // The status is traced for failures too, bad redirects included.
    ASSERT_TRUE(f.trace.status.has_value());
    if (c.expected == "response") {
      ASSERT_TRUE(f.response()) << f.failure_text();
      EXPECT_EQ(f.response()->status, *f.trace.status);
      continue;
    }
    ASSERT_TRUE(f.failure());
    EXPECT_EQ(f.failure()->text(), c.expected);
    EXPECT_EQ(f.failure()->retryable, c.retryable);
    EXPECT_EQ(f.failure()->retry_after, c.delay);
  }
}

// The numeric code is left to the system, so the test checks the shape of the text and that its
// two mentions of the code agree.
TEST(DownloadAgentTest, RefusedConnection) {
  KAVREL_REQUIRE_TEST_SERVERS();
  Fetched f = fetch(test_servers().refused + "/GameSetup.zip");
  ASSERT_TRUE(f.failure());
  const std::string text = f.failure()->text();
  std::printf("refused: %s\n", text.c_str());
  // rfind with position 0 can match at the very start only, so a result of 0 means "starts with".
  // The other tests use the same form.
  EXPECT_EQ(text.rfind("请求下载地址失败：ConnectionFailed kind=ConnectionRefused os_code=Some(", 0), 0u) << text;
  // The system's own message and code end the text.
  const auto code_at = text.find("Some(") + 5;
  // Cuts out what stands between "Some(" and the next ")". A text with Some(123) must therefore
  // also contain " (os error 123)".
  const std::string code = text.substr(code_at, text.find(')', code_at) - code_at);
  EXPECT_NE(text.find(" (os error " + code + ")"), std::string::npos) << text;
  EXPECT_EQ(text.find("Unknown error"), std::string::npos) << text;
  EXPECT_TRUE(f.failure()->retryable);
  // No head arrived, so there is no status to trace.
  EXPECT_FALSE(f.trace.status.has_value());
}

// Names under .invalid are reserved and do not resolve, but a resolver that answers for unknown
// names would turn this into a different failure.
TEST(DownloadAgentTest, UnresolvableHost) {
  KAVREL_REQUIRE_ISOLATED_DNS();
  Fetched f = fetch("http://kavrel-no-such-host.invalid/GameSetup.zip");
  ASSERT_TRUE(f.failure());
  std::printf("unresolvable: %s\n", f.failure()->text().c_str());
  EXPECT_EQ(f.failure()->text().rfind("请求下载地址失败：Dns ", 0), 0u) << f.failure()->text();
  EXPECT_TRUE(f.failure()->retryable);
}

// The two timeouts are set far apart, 300 ms to connect and 1500 ms to read, so the elapsed time
// tells which one fired. The server accepts the request and then says nothing, first before the
// head and then in the middle of the body.
TEST(DownloadAgentTest, SilentServerIsCutByTheReadTimeoutNotTheConnectTimeout) {
  KAVREL_REQUIRE_TEST_SERVERS();
  Result<SharedDownloadAgent> agent = create_download_agent(AgentTimeouts{300, 1500});
  ASSERT_TRUE(agent) << agent.error().text();
  ASSERT_TRUE(test::write_fault_script("agent-silent-head", R"({"requests": [{"stall_head": true}]})"));
  const auto start = std::chrono::steady_clock::now();
  Fetched f = fetch(test_servers().fault_url("agent-silent-head"), std::nullopt, std::nullopt, *agent);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(f.failure());
  std::printf("silent head after %lld ms: %s\n", static_cast<long long>(took.count()), f.failure()->text().c_str());
  EXPECT_EQ(f.failure()->text().rfind("请求下载地址失败：Io kind=TimedOut os_code=Some(", 0), 0u) << f.failure()->text();
  EXPECT_TRUE(f.failure()->retryable);
  // 1200 ms lies well above the connect timeout and leaves some room below 1500 ms for timer
  // granularity.
  EXPECT_GE(took, 1200ms);  // the read timeout, not the 300 ms connect timeout, ended it

  ASSERT_TRUE(test::write_fault_script("agent-silent-body", R"({"requests": [{"body_pattern": 100000, "stall_after": 1000}]})"));
  Fetched body = fetch(test_servers().fault_url("agent-silent-body"), std::nullopt, std::nullopt, *agent);
  const Body read = read_body(body);
  ASSERT_TRUE(read.error.has_value());
  std::printf("silent body: %s\n", read.error->text().c_str());
  EXPECT_EQ(read.error->io_kind(), IoErrorKind::TimedOut) << read.error->text();
  // The 1000 bytes sent before the silence must be handed out before the error and not be lost
  // with it.
  EXPECT_EQ(read.bytes, test::pattern_bytes(0, 1000));
}

// The same flag has to end a wait in two places: inside execute_request while the head is missing,
// and inside the stream's read once the head has arrived and ten bytes of body have been sent.
TEST(DownloadAgentTest, CancelWhileWaitingForTheHeadAndForTheBody) {
  KAVREL_REQUIRE_TEST_SERVERS();
  ASSERT_TRUE(test::write_fault_script("agent-cancel-head", R"({"requests": [{"stall_head": true}]})"));
  ASSERT_TRUE(test::write_fault_script("agent-cancel-body", R"({"requests": [{"body_pattern": 100000, "stall_after": 10}]})"));
  for (const char* name : {"agent-cancel-head", "agent-cancel-body"}) {
    SCOPED_TRACE(name);
    auto cancel = fresh_flag();
    // Written by the canceller thread without a lock. It is read after join(), which orders the
    // write before the read.
    std::chrono::steady_clock::time_point set_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      set_at = std::chrono::steady_clock::now();
      cancel->store(true);
    });
    Fetched f = fetch(test_servers().fault_url(name), std::nullopt, std::nullopt, shared_agent(), cancel);
    std::optional<Error> error;
    // The head case ends as a failure of fetch, the body case as an error of the stream. Taking
    // the bare error from both lets one set of checks cover them.
    if (f.failure()) error = f.failure()->error;
    else error = read_body(f, cancel).error;
    // Taken before join(), so that the time spent waiting for the thread does not count as
    // latency.
    const auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - set_at);
    std::printf("%s: cancelled after %lld ms\n", name, static_cast<long long>(latency.count()));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text(), "下载已取消");
    EXPECT_EQ(error->io_kind(), IoErrorKind::ConnectionAborted);
    EXPECT_LT(latency, 500ms);
  }
}

TEST(DownloadAgentTest, HttpsTrusted) {
  KAVREL_REQUIRE_TRUSTED_TLS();
  ASSERT_TRUE(test::write_nginx_file("agent-tls.bin", "over tls"));
  Fetched f = fetch(test_servers().nginx_https + "/agent-tls.bin");
  ASSERT_TRUE(f.response()) << f.failure_text();
  EXPECT_EQ(read_body(f).bytes, "over tls");
}

// A server that asks for a client certificate, and serves a client that sends none. Windows'
// WinHTTP fails such a handshake with 12044 unless the request says first that it has none; Wine's
// answers with or without that, so AgentSettingsTest shows through a seam that every https request
// says it.
TEST(DownloadAgentTest, HttpsServerAskingForAClientCertificate) {
  KAVREL_REQUIRE_TRUSTED_TLS();
  ASSERT_TRUE(test::write_nginx_file("agent-client-cert.bin", "no certificate needed"));
  // Noted before the request, so that entries already in the log are left out of the count.
  const std::uint64_t log_start = test::nginx_log_size();
  const auto start = std::chrono::steady_clock::now();
  Fetched f = fetch(test_servers().nginx_https_client_cert + "/agent-client-cert.bin");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("client certificate asked for: %s after %lld ms\n", f.response() ? "answered" : f.failure_text().c_str(),
              static_cast<long long>(took.count()));
  ASSERT_TRUE(f.response()) << f.failure_text();
  EXPECT_EQ(f.response()->status, 200);
  EXPECT_EQ(read_body(f).bytes, "no certificate needed");
  const auto entries = test::nginx_log_since(log_start, 1);
  // Matches the exact request line, so other requests in the log do no harm. A count of one also
  // shows that the request was not sent a second time.
  const auto ours = std::count_if(entries.begin(), entries.end(), [](const test::NginxLogEntry& e) {
    return e.request == "GET /agent-client-cert.bin HTTP/1.1";
  });
  EXPECT_EQ(ours, 1);
}

// The file exists on the server, so a failure has to come from the certificate and not from a
// missing page. The text must carry the TLS detail, and the failure counts as retryable.
TEST(DownloadAgentTest, HttpsWithACertificateFromNoTrustedAuthority) {
  KAVREL_REQUIRE_TEST_SERVERS();
  ASSERT_TRUE(test::write_nginx_file("agent-untrusted.bin", "x"));
  Fetched f = fetch(test_servers().nginx_https_untrusted + "/agent-untrusted.bin");
  ASSERT_TRUE(f.failure());
  std::printf("untrusted: %s\n", f.failure()->text().c_str());
  EXPECT_EQ(f.failure()->text().rfind("请求下载地址失败：ConnectionFailed tls=", 0), 0u) << f.failure()->text();
  EXPECT_TRUE(f.failure()->retryable);
}

// No file is written for this one: the handshake fails before a path could be asked for. Only the
// start of the text is fixed.
TEST(DownloadAgentTest, LegacyTlsOnlyServerIsRefused) {
  KAVREL_REQUIRE_LEGACY_TLS();
  Fetched f = fetch(test_servers().nginx_https_legacy + "/agent-legacy.bin");
  ASSERT_TRUE(f.failure());
  std::printf("legacy tls: %s\n", f.failure()->text().c_str());
  EXPECT_EQ(f.failure()->text().rfind("请求下载地址失败：ConnectionFailed ", 0), 0u) << f.failure()->text();
}

// The ways a body can be delimited: empty, with a length, chunked, and with no length at all,
// where the close of the connection marks the end. 65537 is one byte more than 64 KiB, which
// leaves a short last piece for power-of-two buffers up to that size.
TEST(DownloadAgentTest, Bodies) {
  KAVREL_REQUIRE_TEST_SERVERS();
  struct Case {
    const char* name;
    const char* step;
    std::string bytes;  // what the stream hands out
    std::optional<IoErrorKind> error;
  };
  const std::vector<Case> cases = {
      {"empty", R"({"body_text": ""})", "", std::nullopt},
      {"65537", R"({"body_pattern": 65537})", test::pattern_bytes(0, 65537), std::nullopt},
      {"chunked", R"({"body_pattern": 200000, "chunked": true})", test::pattern_bytes(0, 200000), std::nullopt},
      {"no-length", R"({"body_pattern": 70000, "content_length": null})", test::pattern_bytes(0, 70000), std::nullopt},
      // A malformed chunk-size line is an error of its own kind, so the engine can tell it apart.
      {"bad-chunking", R"({"body_pattern": 200000, "bad_chunking": true})", "", IoErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("agent-body-") + c.name;
    ASSERT_TRUE(test::write_fault_script(name, std::string(R"({"requests": [)") + c.step + "]}"));
    Fetched f = fetch(test_servers().fault_url(name));
    const Body body = read_body(f);
    // Stands before the branch so that it holds for the failing body too.
    EXPECT_LE(body.largest_read, BodyStream::kChunkSize);
    if (c.error) {
      ASSERT_TRUE(body.error.has_value());
      std::printf("%s: %s\n", c.name, body.error->text().c_str());
      EXPECT_EQ(body.error->io_kind(), *c.error) << body.error->text();
      continue;
    }
    EXPECT_FALSE(body.error.has_value()) << body.error->text();
    // Sizes are compared on their own for a readable message. The contents go through EXPECT_TRUE,
    // since EXPECT_EQ would print both bodies.
    EXPECT_EQ(body.bytes.size(), c.bytes.size());
    EXPECT_TRUE(body.bytes == c.bytes);
  }
}

// Under Wine a reset or a clean close in the middle of a body with a Content-Length ends the body
// early without an error: only the caller's length check (the engine's) notices it.
TEST(DownloadAgentTest, CutBodiesEndEarly) {
  KAVREL_REQUIRE_TEST_SERVERS();
  for (const char* cut : {"close_after", "reset_after"}) {
    SCOPED_TRACE(cut);
    const std::string name = std::string("agent-cut-") + cut;
    // Paced, so that the client has read the head before the cut: a reset that overtakes unread
    // bytes discards them, head included.
    ASSERT_TRUE(test::write_fault_script(name, std::string(R"({"requests": [{"body_pattern": 200000, "rate": 500000, ")") +
                                                   cut + R"(": 70000}]})"));
    Fetched f = fetch(test_servers().fault_url(name));
    ASSERT_TRUE(f.response()) << f.failure_text();
    EXPECT_EQ(f.response()->headers.find("Content-Length"), "200000");
    const Body body = read_body(f);
    std::printf("%s: %zu bytes, %s\n", cut, body.bytes.size(), body.error ? body.error->text().c_str() : "clean end");
    // How many bytes survive the cut depends on timing, so the test accepts any count up to 70000
    // and compares that many bytes of the pattern.
    EXPECT_LE(body.bytes.size(), 70000u);
    EXPECT_TRUE(body.bytes == test::pattern_bytes(0, body.bytes.size()));
    // An error is allowed but not required. If there is one, it must be of a kind that the engine
    // may retry.
    if (body.error) {
      EXPECT_TRUE(is_retryable_kind(*body.error->io_kind())) << body.error->text();
    }
  }
}

// A one-byte probe followed by a conditional request for the rest. The Content-Range of the probe,
// "bytes 0-0/100000", gives the full size.
TEST(DownloadAgentTest, RangesFromAStaticServer) {
  KAVREL_REQUIRE_TEST_SERVERS();
  ASSERT_TRUE(test::write_nginx_file("agent-range.bin", test::pattern_bytes(0, 100000)));
  Fetched probe = fetch(test_servers().nginx_http + "/agent-range.bin", "bytes=0-0");
  ASSERT_TRUE(probe.response()) << probe.failure_text();
  EXPECT_EQ(probe.response()->status, 206);
  EXPECT_EQ(probe.response()->headers.find("Content-Range"), "bytes 0-0/100000");
  const auto etag_header = probe.response()->headers.find("ETag");
  ASSERT_TRUE(etag_header.has_value());
  // Copied into a string of its own, because read_body moves the response, headers included, out
  // of probe.
  const std::string etag(*etag_header);
  EXPECT_EQ(read_body(probe).bytes, test::pattern_bytes(0, 1));

  // If-Range makes the server send the range only while the tag still matches; otherwise it would
  // answer 200 with the whole file. From offset 99000 to the end of 100000 bytes there are 1000
  // bytes left.
  Fetched rest = fetch(test_servers().nginx_http + "/agent-range.bin", "bytes=99000-", etag);
  ASSERT_TRUE(rest.response()) << rest.failure_text();
  EXPECT_EQ(rest.response()->status, 206);
  EXPECT_TRUE(read_body(rest).bytes == test::pattern_bytes(99000, 1000));
}

}  // namespace
}  // namespace kavrel
