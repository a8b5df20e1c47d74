#include "downloader/network/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "scripted_transport.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::response;
using test::ScriptedAgent;

CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// An agent answering each URL from a table; URLs not in it get a 200.
std::shared_ptr<ScriptedAgent> site(std::map<std::string, std::function<HttpResponse()>> pages) {
  return std::make_shared<ScriptedAgent>([pages](const std::string& url, std::size_t) -> HopOutcome {
    if (auto it = pages.find(url); it != pages.end()) return it->second();
    return response(200);
  });
}

std::function<HttpResponse()> redirect(std::uint16_t status, std::string location) {
  return [=] { return response(status, {{"Location", location}}); };
}

const DownloadFailure& failure_of(const RequestOutcome& outcome) {
  static const DownloadFailure none = DownloadFailure::make(FailureCode::Internal, Error("no failure"), false);
  if (auto* f = std::get_if<DownloadFailure>(&outcome)) return *f;
  ADD_FAILURE() << "expected a failure, got a response";
  return none;
}

TEST(RequestTest, FiveRedirectsOfEveryLocationFormAreFollowedWithTheSameHeaders) {
  auto agent = site({
      {"http://a.test:8080/start", redirect(301, "/second")},                            // path-absolute
      {"http://a.test:8080/second", redirect(302, "third?x=1")},                         // path-relative
      {"http://a.test:8080/third?x=1", redirect(303, "//b.test/fourth")},                // scheme-relative
      {"http://b.test/fourth", redirect(307, "https://c.test:443/fifth#frag")},         // absolute
      {"https://c.test/fifth", redirect(308, "HTTP://D.test:80/last")},
  });
  AttemptTrace trace;
  RequestOutcome outcome =
      execute_request(agent, {"http://a.test:8080/start#top", "bytes=0-0", "\"etag\""}, trace, fresh_flag());
  ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << failure_of(outcome).text();
  const Response& r = std::get<Response>(outcome);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.url, "http://d.test/last");
  EXPECT_EQ(trace.origins, (std::vector<std::string>{"http://a.test:8080", "http://a.test:8080", "http://a.test:8080",
                                                     "http://b.test", "https://c.test", "http://d.test"}));
  EXPECT_EQ(trace.status, 200);
  const std::vector<test::SentRequest> sent = agent->sent();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].url, "http://a.test:8080/start");  // the fragment never travels
  EXPECT_EQ(sent[4].url, "https://c.test/fifth");
  for (const auto& request : sent)
    EXPECT_EQ(request.headers, (test::RequestHeaderList{{"Accept-Encoding", "identity"},
                                                        {"Range", "bytes=0-0"},
                                                        {"If-Range", "\"etag\""}}))
        << request.url;
}

TEST(RequestTest, ASixthRedirectFails) {
  auto agent = std::make_shared<ScriptedAgent>([](const std::string&, std::size_t hop) -> HopOutcome {
    return response(302, {{"location", "/hop" + std::to_string(hop + 1)}});
  });
  AttemptTrace trace;
  RequestOutcome outcome = execute_request(agent, {"http://a.test/hop0"}, trace, fresh_flag());
  EXPECT_EQ(failure_of(outcome).text(), "下载地址跳转次数过多");
  EXPECT_FALSE(failure_of(outcome).retryable);
  EXPECT_EQ(trace.origins.size(), 6u);
  EXPECT_EQ(trace.status, 302);
  EXPECT_EQ(agent->sent().size(), 6u);
  EXPECT_EQ(agent->sent()[0].headers, (test::RequestHeaderList{{"Accept-Encoding", "identity"}}));
}

// A Location as the server sent it, raw UTF-8 (nginx's `return 302 "/游戏 包/x"`) or
// percent-encoded, leads to the same percent-encoded URL; one whose bytes the system could not
// give back fails with a reason instead of asking for a guessed URL.
TEST(RequestTest, LocationsBeyondAscii) {
  const std::string target = "http://a.test/%E6%B8%B8%E6%88%8F%20%E5%8C%85/GameSetup.zip";
  for (const char* location : {"/游戏 包/GameSetup.zip", "/%E6%B8%B8%E6%88%8F%20%E5%8C%85/GameSetup.zip"}) {
    SCOPED_TRACE(location);
    auto agent = site({{"http://a.test/start", redirect(302, location)}});
    AttemptTrace trace;
    RequestOutcome outcome = execute_request(agent, {"http://a.test/start"}, trace, fresh_flag());
    ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << failure_of(outcome).text();
    ASSERT_EQ(agent->sent().size(), 2u);
    EXPECT_EQ(agent->sent()[1].url, target);
  }
  HttpHeaders lost;
  lost.add_unreadable("location");
  auto agent = site({{"http://a.test/start", [lost] { return response(302, lost); }}});
  AttemptTrace trace;
  RequestOutcome outcome = execute_request(agent, {"http://a.test/start"}, trace, fresh_flag());
  EXPECT_EQ(failure_of(outcome).text(),
            "下载地址跳转无效: 跳转地址含有本机代码页无法还原的字节，请服务端对跳转地址做百分号编码");
  EXPECT_FALSE(failure_of(outcome).retryable);
  EXPECT_EQ(agent->sent().size(), 1u);
}

TEST(RequestTest, UnusableLocations) {
  const std::vector<std::pair<const char*, HttpHeaders>> cases = {
      {"missing", {}},
      {"ftp", {{"Location", "ftp://a.test/file"}}},
      {"unparsable", {{"Location", "http://[::1"}}},
      {"other scheme", {{"Location", "mailto:x@a.test"}}},
  };
  for (const auto& [name, headers] : cases) {
    SCOPED_TRACE(name);
    auto agent = site({{"http://a.test/", [h = headers] { return response(302, h); }}});
    AttemptTrace trace;
    RequestOutcome outcome = execute_request(agent, {"http://a.test/"}, trace, fresh_flag());
    EXPECT_EQ(failure_of(outcome).text(), "下载地址跳转无效");
    EXPECT_FALSE(failure_of(outcome).retryable);
    EXPECT_EQ(trace.origins, std::vector<std::string>{"http://a.test"});
    EXPECT_EQ(trace.status, 302);
  }
}

TEST(RequestTest, StatusesWithAndWithoutRange) {
  struct Case {
    std::uint16_t status;
    bool accepted_plain;
    bool accepted_ranged;
    bool retryable;  // when a failure
  };
  const std::vector<Case> cases = {
      {200, true, true, false},  {206, true, true, false},  {416, true, true, false},
      {400, false, true, false}, {403, false, true, false}, {405, false, true, false},
      {412, false, true, false}, {501, false, true, false}, {304, false, false, false},
      {300, false, false, false}, {404, false, false, false}, {408, false, false, true},
      {429, false, false, true}, {500, false, false, true}, {502, false, false, true},
      {503, false, false, true}, {504, false, false, true}, {505, false, false, false},
      {204, false, false, false},
  };
  for (const Case& c : cases) {
    for (bool ranged : {false, true}) {
      SCOPED_TRACE(std::to_string(c.status) + (ranged ? " with range" : " without range"));
      auto agent = site({{"http://a.test/p", [s = c.status] { return response(s); }}});
      AttemptTrace trace;
      RequestOutcome outcome =
          execute_request(agent, {"http://a.test/p", ranged ? std::optional<std::string>("bytes=5-") : std::nullopt},
                          trace, fresh_flag());
      EXPECT_EQ(trace.status, c.status);
      if (ranged ? c.accepted_ranged : c.accepted_plain) {
        ASSERT_TRUE(std::holds_alternative<Response>(outcome));
        EXPECT_EQ(std::get<Response>(outcome).status, c.status);
        EXPECT_EQ(std::get<Response>(outcome).url, "http://a.test/p");
      } else {
        const DownloadFailure& f = failure_of(outcome);
        EXPECT_EQ(f.text(), "请求下载地址失败：HTTP " + std::to_string(c.status));
        EXPECT_EQ(f.retryable, c.retryable);
        EXPECT_EQ(f.retry_after.count(), 0);
      }
    }
  }
}

TEST(RequestTest, RetryAfterOfFailedStatuses) {
  // 2026-01-01T00:00:00.5Z
  const SystemTicks now(1767225600LL * 10'000'000 + 5'000'000);
  struct Case {
    std::uint16_t status;
    const char* retry_after;
    std::string text;
    bool retryable;
    std::chrono::milliseconds delay;
  };
  const std::vector<Case> cases = {
      {503, "30", "请求下载地址失败：HTTP 503", true, 30s},
      {503, "60", "请求下载地址失败：HTTP 503", true, 60s},
      {503, "61", "服务端要求 61 秒后重试: 请求下载地址失败：HTTP 503", false, 61s},
      {429, " 3600 ", "服务端要求 3600 秒后重试: 请求下载地址失败：HTTP 429", false, 3600s},
      {404, "10", "请求下载地址失败：HTTP 404", false, 10s},
      {503, "Thu, 01 Jan 2026 00:00:45 GMT", "请求下载地址失败：HTTP 503", true, 44500ms},
      // 60.5 s is above the minute; the message shows the whole seconds.
      {503, "Thu, 01 Jan 2026 00:01:01 GMT", "服务端要求 60 秒后重试: 请求下载地址失败：HTTP 503", false, 60500ms},
      {503, "Wed, 31 Dec 2025 23:00:00 GMT", "请求下载地址失败：HTTP 503", true, 0ms},
      {503, "soon", "请求下载地址失败：HTTP 503", true, 0ms},
      {404, "soon", "请求下载地址失败：HTTP 404", false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after);
    auto agent = site({{"http://a.test/", [&c] { return response(c.status, {{"Retry-After", c.retry_after}}); }}});
    AttemptTrace trace;
    RequestOutcome outcome =
        execute_request(agent, {"http://a.test/"}, trace, fresh_flag(), [now] { return now; });
    const DownloadFailure& f = failure_of(outcome);
    EXPECT_EQ(f.text(), c.text);
    EXPECT_EQ(f.retryable, c.retryable);
    EXPECT_EQ(f.retry_after, c.delay);
  }
}

TEST(RequestTest, FailuresBeforeAnyResponse) {
  AttemptTrace trace;
  auto agent = site({});
  const DownloadFailure invalid = failure_of(execute_request(agent, {"not a url"}, trace, fresh_flag()));
  EXPECT_EQ(invalid.text(), "下载地址无效");
  EXPECT_FALSE(invalid.retryable);
  EXPECT_TRUE(trace.origins.empty());

  auto cancelled = fresh_flag();
  cancelled->store(true);
  const DownloadFailure before = failure_of(execute_request(agent, {"http://a.test/"}, trace, cancelled));
  EXPECT_EQ(before.text(), "下载已取消");
  EXPECT_EQ(before.error.io_kind(), IoErrorKind::ConnectionAborted);
  EXPECT_FALSE(before.retryable);
  EXPECT_EQ(trace.origins, std::vector<std::string>{"http://a.test"});
  EXPECT_TRUE(agent->sent().empty());  // nothing was sent

  // A transport error is classified; the trace then has no status.
  auto refused = std::make_shared<ScriptedAgent>([](const std::string&, std::size_t) -> HopOutcome {
    return TransportError{TransportErrorKind::ConnectionFailed,
                          Error::io(IoErrorKind::ConnectionRefused, "refused", 12029), std::nullopt};
  });
  AttemptTrace refused_trace;
  refused_trace.status = 200;
  const DownloadFailure transport =
      failure_of(execute_request(refused, {"http://a.test/"}, refused_trace, fresh_flag()));
  EXPECT_EQ(transport.text(), "请求下载地址失败：ConnectionFailed kind=ConnectionRefused os_code=Some(12029) refused (os error 12029)");
  EXPECT_TRUE(transport.retryable);
  EXPECT_FALSE(refused_trace.status.has_value());
}

TEST(RequestTest, CancelWhileTheServerIsSilentEndsTheWait) {
  auto gate = std::make_shared<test::BodyScript>();  // only its release latch is used
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto agent = std::make_shared<ScriptedAgent>([gate, finished](const std::string&, std::size_t) -> HopOutcome {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->released; });
    finished->store(true);
    return response(200);
  });
  auto cancel = fresh_flag();
  std::chrono::steady_clock::time_point set_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    set_at = std::chrono::steady_clock::now();
    cancel->store(true);
  });
  AttemptTrace trace;
  RequestOutcome outcome = execute_request(agent, {"http://a.test/"}, trace, cancel);
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - set_at);
  std::printf("cancel latency while waiting for a head: %lld ms\n", static_cast<long long>(latency.count()));
  EXPECT_LT(latency, 500ms);
  EXPECT_EQ(failure_of(outcome).text(), "下载已取消");
  EXPECT_EQ(failure_of(outcome).error.io_kind(), IoErrorKind::ConnectionAborted);
  // The abandoned hop finishes later; its outcome is dropped with the channel.
  agent.reset();
  gate->release();
  for (int i = 0; i < 1000 && !finished->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished->load());
}

TEST(RequestTest, TheAgentsDomainMappingIsUsedForHosts) {
  class IdnAgent : public ScriptedAgent {
   public:
    IdnAgent() : ScriptedAgent([](const std::string&, std::size_t) -> HopOutcome { return response(200); }) {}
    DomainToAscii domain_to_ascii() const override {
      return [](std::string_view domain) -> std::optional<std::string> {
        if (domain == "bücher.test") return "xn--bcher-kva.test";
        return std::nullopt;
      };
    }
  };
  auto agent = std::make_shared<IdnAgent>();
  AttemptTrace trace;
  RequestOutcome outcome = execute_request(agent, {"http://bücher.test/a"}, trace, fresh_flag());
  ASSERT_TRUE(std::holds_alternative<Response>(outcome));
  EXPECT_EQ(agent->sent().at(0).url, "http://xn--bcher-kva.test/a");
  EXPECT_EQ(trace.origins, std::vector<std::string>{"http://xn--bcher-kva.test"});
}

}  // namespace
}  // namespace kavrel
