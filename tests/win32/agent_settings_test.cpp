// The agent's WinHTTP settings, through a seam: the real WinHTTP behind calls of ours that record
// every setting and send, refuse the setting a case names (as some Windows version may), or hang
// in the name lookup as a stuck resolver does, which Wine cannot stage without touching the
// machine's network.
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloader/network/body_stream.h"
#include "downloader/network/download_agent_win32.h"
#include "downloader/network/request.h"
#include "downloader/network/winhttp_api_win32.h"
#include "platform/system_error.h"
#include "test_servers.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::test_servers;

// A pseudo-option lets the timeouts travel through the same Setting, refuse() and find() as the
// real options. It must stay non-zero, since Refusal uses 0 for "refuse nothing".
constexpr DWORD kTimeouts = 0xFFFFFFFF;  // WinHttpSetTimeouts, among the options

struct Setting {
  DWORD option = 0;             // WINHTTP_OPTION_*, or kTimeouts
  std::vector<DWORD> values;    // the DWORD, or the four timeouts; none for a null buffer
};

// What one request handle was given before it was sent.
struct Send {
  bool secure = false;
  std::vector<Setting> settings;

  // Searches from the newest entry back, so a setting made twice yields the value set last, which
  // is the one in force. The pointer leads into settings and holds only while this Send and its
  // vector stay unchanged.
  const Setting* find(DWORD option) const {
    for (auto it = settings.rbegin(); it != settings.rend(); ++it)
      if (it->option == option) return &*it;
    return nullptr;
  }
};

// Which setting the system refuses, with ERROR_INVALID_PARAMETER as Windows does.
struct Refusal {
  DWORD option = 0;            // 0: none
  // With the TLS 1.3 flag here, a value of TLS 1.2 plus TLS 1.3 is refused and TLS 1.2 alone is
  // accepted.
  DWORD only_with_bits = 0;    // refuse only values holding these bits (0: every value)
  bool requests_only = false;  // refuse on request handles only, the session's is accepted
};

// The replaced calls are plain function pointers with no context argument, so what they share has
// to be global. The mutex guards the fields, because requests may run on threads other than the
// test's. refuse() and record() don't lock it themselves: their callers hold it.
struct Seam {
  std::mutex mutex;
  // Not owned: points at the untouched function table that seam_api() keeps in a static for the
  // life of the process.
  const WinHttpApi* real = nullptr;
  Refusal refusal;
  bool stuck_resolver = false;
  // The handle the last seam_open() returned; comparing with it is how a session setting is told
  // from a request's.
  HINTERNET session = nullptr;
  std::vector<Setting> session_settings;
  // An entry starts in seam_open_request(), collects settings through record(), and moves to sent
  // in seam_send_request().
  std::map<HINTERNET, Send> open;  // request handles not yet sent
  std::vector<Send> sent;
};

Seam& seam() {
  static Seam s;
  return s;
}

bool refuse(HINTERNET h, DWORD option, const std::vector<DWORD>& values) {
  const Refusal& r = seam().refusal;
  // The caller holds the mutex. A default Refusal has option 0, which matches none of the options
  // used here, so everything passes through to WinHTTP.
  if (r.option != option || (r.requests_only && h == seam().session)) return false;
  // Only the first value is tested for the bits, and all of them must be present. A null buffer
  // has no value, so a refusal with bits lets it pass, while one without bits refuses it too.
  return r.only_with_bits == 0 || (!values.empty() && (values[0] & r.only_with_bits) == r.only_with_bits);
}

// Records an accepted setting on the session or an open request.
void record(HINTERNET h, Setting setting) {
  // The caller holds the mutex. A handle that is neither the session nor an unsent request, such
  // as a connection or a request already sent, matches neither branch and its setting is dropped.
  if (h == seam().session) seam().session_settings.push_back(std::move(setting));
  else if (auto it = seam().open.find(h); it != seam().open.end()) it->second.settings.push_back(std::move(setting));
}

HINTERNET WINAPI seam_open(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) {
  HINTERNET h = seam().real->open(agent, access, proxy, bypass, flags);
  std::lock_guard lock(seam().mutex);
  seam().session = h;
  return h;
}

HINTERNET WINAPI seam_open_request(HINTERNET connection, LPCWSTR verb, LPCWSTR object, LPCWSTR version,
                                   LPCWSTR referrer, LPCWSTR* types, DWORD flags) {
  HINTERNET h = seam().real->open_request(connection, verb, object, version, referrer, types, flags);
  std::lock_guard lock(seam().mutex);
  // A failed open leaves no entry. Assigning a new Send also replaces whatever an earlier request
  // left under the same handle value if it was closed before being sent.
  if (h) seam().open[h] = Send{(flags & WINHTTP_FLAG_SECURE) != 0, {}};
  return h;
}

BOOL WINAPI seam_set_option(HINTERNET h, DWORD option, LPVOID buffer, DWORD length) {
  std::vector<DWORD> values;
  // Only DWORD-sized buffers are kept by value. A null buffer or one of another size is recorded
  // with empty values, so the option still shows up in find().
  if (buffer && length == sizeof(DWORD)) values.push_back(*static_cast<DWORD*>(buffer));
  {
    std::lock_guard lock(seam().mutex);
    // The refusal comes before the real call, so the real handle keeps its previous value, as it
    // would after a genuine refusal.
    if (refuse(h, option, values)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  // The mutex is not held during the real call, and the setting is recorded only once WinHTTP has
  // accepted it. What the tests find is therefore what the handle really has.
  if (!seam().real->set_option(h, option, buffer, length)) return FALSE;
  std::lock_guard lock(seam().mutex);
  record(h, Setting{option, std::move(values)});
  return TRUE;
}

BOOL WINAPI seam_set_timeouts(HINTERNET h, int resolve, int connect, int send, int receive) {
  // The order is resolve, connect, send, receive. seam_send_request() reads values[0] back as the
  // lookup's limit, and the first test compares all four in this order.
  std::vector<DWORD> values{static_cast<DWORD>(resolve), static_cast<DWORD>(connect), static_cast<DWORD>(send),
                            static_cast<DWORD>(receive)};
  {
    std::lock_guard lock(seam().mutex);
    if (refuse(h, kTimeouts, values)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  if (!seam().real->set_timeouts(h, resolve, connect, send, receive)) return FALSE;
  std::lock_guard lock(seam().mutex);
  record(h, Setting{kTimeouts, std::move(values)});
  return TRUE;
}

// A stuck resolver: WinHTTP gives up the lookup after the request's resolve timeout with 12002;
// without one it waits as long as the resolver does (here 30 s, then 12007).
BOOL WINAPI seam_send_request(HINTERNET h, LPCWSTR headers, DWORD headers_length, LPVOID body, DWORD body_length,
                              DWORD total_length, DWORD_PTR context) {
  int resolve_ms = 0;
  bool stuck = false;
  {
    std::lock_guard lock(seam().mutex);
    stuck = seam().stuck_resolver;
    if (auto it = seam().open.find(h); it != seam().open.end()) {
      // Only timeouts set on the request itself count here; those of the session are not looked
      // up. A request that never got its own timeouts would sit through the full 30 seconds.
      if (const Setting* t = it->second.find(kTimeouts)) resolve_ms = static_cast<int>(t->values[0]);
      // The request moves to sent before the outcome is known, so sends that fail are counted as
      // well. Settings made on the handle after this point are no longer recorded.
      seam().sent.push_back(std::move(it->second));
      seam().open.erase(it);
    }
  }
  if (stuck) {
    // The mutex is free during the sleep, so the test can still read the seam. The real send is
    // never reached: a limit of 300 sleeps 300 ms and reports 12002.
    Sleep(resolve_ms > 0 ? static_cast<DWORD>(resolve_ms) : 30'000);
    SetLastError(resolve_ms > 0 ? ERROR_WINHTTP_TIMEOUT : ERROR_WINHTTP_NAME_NOT_RESOLVED);
    return FALSE;
  }
  return seam().real->send_request(h, headers, headers_length, body, body_length, total_length, context);
}

// The system's WinHTTP with the calls above in front; the seam starts empty.
std::shared_ptr<const WinHttpApi> seam_api(Refusal refusal = {}, bool stuck_resolver = false) {
  // Two tables are needed: this one keeps the system's functions, and the one loaded below gets
  // five of them replaced. That relies on load() giving a separate table on each call; with a
  // shared one, seam_open() would end up calling itself.
  static const std::shared_ptr<WinHttpApi> real = [] {
    Result<std::shared_ptr<WinHttpApi>> loaded = WinHttpApi::load();
    return loaded ? *loaded : nullptr;
  }();
  if (!real) return nullptr;
  Result<std::shared_ptr<WinHttpApi>> api = WinHttpApi::load();
  if (!api) return nullptr;
  (*api)->open = seam_open;
  (*api)->open_request = seam_open_request;
  (*api)->set_option = seam_set_option;
  (*api)->set_timeouts = seam_set_timeouts;
  (*api)->send_request = seam_send_request;
  // Every case starts from a cleared seam, or the sends and settings of the case before would be
  // counted again. As there is one seam for all tables, only the agent made last should be in use.
  std::lock_guard lock(seam().mutex);
  seam().real = real.get();
  seam().refusal = refusal;
  seam().stuck_resolver = stuck_resolver;
  seam().session = nullptr;
  seam().session_settings.clear();
  seam().open.clear();
  seam().sent.clear();
  return *api;
}

std::vector<Send> sent() {
  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::lock_guard lock(seam().mutex);
  return seam().sent;
}

std::vector<Setting> session_settings() {
  std::lock_guard lock(seam().mutex);
  return seam().session_settings;
}

CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct Fetched {
  // Starts as a failure, so a Fetched that was never run can't pass for a response.
  RequestOutcome outcome = DownloadFailure::make(FailureCode::Internal, Error("not run"), false);
  AttemptTrace trace;
  const Response* response() const { return std::get_if<Response>(&outcome); }
  const DownloadFailure* failure() const { return std::get_if<DownloadFailure>(&outcome); }
  std::string failure_text() const { return failure() ? failure()->text() : "(a response)"; }
};

Fetched fetch(const SharedDownloadAgent& agent, const std::string& url, const CancelFlag& cancel = fresh_flag()) {
  Fetched f;
  // Runs a single request with nothing but its URL given. The trace is filled in along the way and
  // is there to inspect on failure as well as success.
  f.outcome = execute_request(agent, {url}, f.trace, cancel, system_now);
  return f;
}

// Moves the response out of the Fetched, so it can be called once for each fetch. Every failure
// comes back as text in parentheses, which makes a failed comparison with the expected body print
// its cause.
std::string body_of(Fetched& f) {
  auto* response = std::get_if<Response>(&f.outcome);
  if (!response) return "(no response: " + f.failure_text() + ")";
  auto opened = open_body_stream(std::move(*response), fresh_flag());
  if (!std::holds_alternative<BodyStream>(opened)) return "(no stream)";
  std::string bytes;
  std::vector<std::byte> buffer(BodyStream::kChunkSize);
  for (;;) {
    Result<std::size_t> n = std::get<BodyStream>(opened).read(buffer);
    if (!n) return "(read failed: " + n.error().text() + ")";
    // A read of zero bytes marks the end of the body.
    if (*n == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// "<system text> (os error 87)", the cause of every refusal here.
std::string refused_text() { return system_message(ERROR_INVALID_PARAMETER) + " (os error 87)"; }

TEST(AgentSettingsTest, EveryRequestGetsItsSettingsBeforeItIsSent) {
  KAVREL_REQUIRE_TEST_SERVERS();
  auto api = seam_api();
  ASSERT_TRUE(api);
  Result<SharedDownloadAgent> agent = create_download_agent(AgentTimeouts{}, api);
  ASSERT_TRUE(agent) << agent.error().text();

  // A plain request redirected to a server that asks for a client certificate, then that server
  // and the plain one again: two https requests between plain ones.
  const std::string https_url = test_servers().nginx_https_client_cert + "/agent-settings.bin";
  ASSERT_TRUE(test::write_nginx_file("agent-settings.bin", "configured"));
  ASSERT_TRUE(test::write_fault_script("agent-settings", R"({"requests": [
      {"status": 302, "headers": [["Location", ")" + https_url + R"("]]},
      {"body_text": "plain"}]})"));
  for (const std::string& url : {test_servers().fault_url("agent-settings"), https_url,
                                 test_servers().fault_url("agent-settings")}) {
    SCOPED_TRACE(url);
    Fetched f = fetch(*agent, url);
    // The last origin shows where the redirects led: the first URL starts on the plain server and
    // should end on the https one. rfind with position 0 is a prefix test.
    const bool ends_over_https = f.trace.origins.back().rfind("https:", 0) == 0;
    if (!ends_over_https) {
      EXPECT_EQ(body_of(f), "plain");
    } else if (test_servers().tls_trusted) {
      // The body can only be checked where the machine trusts the test server's certificate. The
      // sends are recorded either way, because the seam notes them before the handshake.
      EXPECT_EQ(body_of(f), "configured");
    }
  }

  const std::vector<DWORD> timeouts{15'000, 15'000, 0, 60'000};  // the lookup bounded like connecting
  const std::vector<Send> sends = sent();
  // The redirect is followed with a request of its own, so the first URL makes two sends: plain,
  // then https. With https and plain after it that gives four, two of them secure.
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(std::count_if(sends.begin(), sends.end(), [](const Send& s) { return s.secure; }), 2);
  // Wrapping the session's settings in a Send lets the loop below check them with the same find()
  // as the requests.
  Send session{false, session_settings()};
  std::vector<std::pair<std::string, const Send*>> handles{{"session", &session}};
  for (std::size_t i = 0; i < sends.size(); ++i) handles.emplace_back("request " + std::to_string(i), &sends[i]);
  for (const auto& [name, handle] : handles) {
    SCOPED_TRACE(name);
    const Setting* t = handle->find(kTimeouts);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->values, timeouts);
    const Setting* head = handle->find(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->values, std::vector<DWORD>{60'000});
    const Setting* redirects = handle->find(WINHTTP_OPTION_REDIRECT_POLICY);
    ASSERT_TRUE(redirects);
    EXPECT_EQ(redirects->values, std::vector<DWORD>{WINHTTP_OPTION_REDIRECT_POLICY_NEVER});
    if (handle == &session) continue;
    // Windows fails the handshake of a server that asks for a certificate (12044) unless told.
    const Setting* no_certificate = handle->find(WINHTTP_OPTION_CLIENT_CERT_CONTEXT);
    if (handle->secure) {
      ASSERT_TRUE(no_certificate);
      // The empty values stand for the null buffer that was passed, as seam_set_option() records
      // it.
      EXPECT_TRUE(no_certificate->values.empty());  // WINHTTP_NO_CLIENT_CERT_CONTEXT
    }
  }
}

TEST(AgentSettingsTest, ARequiredSettingTheSystemRefusesIsAnErrorNamingIt) {
  KAVREL_REQUIRE_TEST_SERVERS();
  // The texts are compared in full, so rewording a message in the agent means changing it here
  // too. This prefix also tells the loop below which cases must already fail in
  // create_download_agent().
  const std::string setup = "初始化下载连接失败: 系统拒绝了下载连接的设置：";
  const std::string request = "请求下载地址失败：HTTP kind=Other os_code=Some(87) 系统拒绝了下载请求的设置：";
  struct Case {
    const char* name;
    Refusal refusal;
    std::string expected;  // the set-up's error, or the request's failure
    bool over_https = false;
  };
  // Without requests_only, a setting made on both kinds of handle is refused at the session, so
  // the agent is never created. With it the session passes and the first request fails. The last
  // two need no such flag, as creating the agent does not set them.
  const std::vector<Case> cases = {
      {"session timeouts", {kTimeouts}, setup + "超时（WinHttpSetTimeouts）"},
      {"session head timeout", {WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT},
       setup + "响应头超时（WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT）"},
      {"session redirect policy", {WINHTTP_OPTION_REDIRECT_POLICY},
       setup + "不自动跟随跳转（WINHTTP_OPTION_REDIRECT_POLICY）"},
      {"protocols", {WINHTTP_OPTION_SECURE_PROTOCOLS}, setup + "TLS 1.2 及以上（WINHTTP_OPTION_SECURE_PROTOCOLS）"},
      {"request timeouts", {kTimeouts, 0, true}, request + "超时（WinHttpSetTimeouts）"},
      {"request redirect policy", {WINHTTP_OPTION_REDIRECT_POLICY, 0, true},
       request + "不自动跟随跳转（WINHTTP_OPTION_REDIRECT_POLICY）"},
      {"features", {WINHTTP_OPTION_DISABLE_FEATURE},
       request + "不用 Cookie、自动跳转和自动认证（WINHTTP_OPTION_DISABLE_FEATURE）"},
      {"no client certificate", {WINHTTP_OPTION_CLIENT_CERT_CONTEXT},
       request + "不使用客户端证书（WINHTTP_OPTION_CLIENT_CERT_CONTEXT）", true},
  };
  ASSERT_TRUE(test::write_fault_script("agent-refused", R"({"requests": [{"body_text": "x"}]})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = seam_api(c.refusal);
    ASSERT_TRUE(api);
    Result<SharedDownloadAgent> agent = create_download_agent(AgentTimeouts{}, api);
    const std::string expected = c.expected + ": " + refused_text();
    if (c.expected.rfind(setup, 0) == 0) {
      ASSERT_FALSE(agent);
      EXPECT_EQ(agent.error().text(), expected);
      continue;
    }
    ASSERT_TRUE(agent) << agent.error().text();
    // The request is refused before it is sent, so the file named on the https server need not
    // exist.
    Fetched f = fetch(*agent, c.over_https ? test_servers().nginx_https + "/agent-refused.bin"
                                           : test_servers().fault_url("agent-refused"));
    ASSERT_TRUE(f.failure());
    EXPECT_EQ(f.failure()->text(), expected);
    EXPECT_FALSE(f.failure()->retryable);  // the same system refuses it again
    EXPECT_TRUE(sent().empty());           // nothing went out
  }
}

TEST(AgentSettingsTest, AnOptionalSettingTheSystemRefusesIsLeftOut) {
  KAVREL_REQUIRE_TEST_SERVERS();
  struct Case {
    const char* name;
    Refusal refusal;
    // Empty where it is enough that the agent is created and the download works without the
    // setting.
    std::optional<DWORD> protocols;  // what the session keeps
  };
  const std::vector<Case> cases = {
      // Windows before 11 knows no TLS 1.3 flag: TLS 1.2 alone, never the system's default.
      {"tls 1.3", {WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3},
       WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2},
      {"connections per server", {WINHTTP_OPTION_MAX_CONNS_PER_SERVER}, std::nullopt},
      {"connections per 1.0 server", {WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER}, std::nullopt},
  };
  ASSERT_TRUE(test::write_fault_script("agent-optional", R"({"requests": [{"body_text": "went on"}]})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = seam_api(c.refusal);
    ASSERT_TRUE(api);
    Result<SharedDownloadAgent> agent = create_download_agent(AgentTimeouts{}, api);
    ASSERT_TRUE(agent) << agent.error().text();
    Fetched f = fetch(*agent, test_servers().fault_url("agent-optional"));
    EXPECT_EQ(body_of(f), "went on");
    if (!c.protocols) continue;
    Send session{false, session_settings()};
    // A refused value is never recorded, so this finds the one accepted last: after TLS 1.2 with
    // 1.3 was turned down, TLS 1.2 alone.
    const Setting* protocols = session.find(WINHTTP_OPTION_SECURE_PROTOCOLS);
    ASSERT_TRUE(protocols);
    EXPECT_EQ(protocols->values, std::vector<DWORD>{*c.protocols});
  }
}

TEST(AgentSettingsTest, AStuckNameLookupEndsTheRequestAsARetryableTimeout) {
  KAVREL_REQUIRE_TEST_SERVERS();
  auto api = seam_api({}, /*stuck_resolver=*/true);
  ASSERT_TRUE(api);
  AgentTimeouts timeouts;
  // Reaches the seam through the timeouts set on the request and keeps the simulated hang to 300
  // ms.
  timeouts.resolve_ms = 300;
  Result<SharedDownloadAgent> agent = create_download_agent(timeouts, api);
  ASSERT_TRUE(agent) << agent.error().text();
  // Without the bound the lookup would hold the request for good: the cancel flag, set after 5 s,
  // is what would end it then.
  auto cancel = fresh_flag();
  // Polls 50 times at 100 ms, which makes the 5 seconds, and stops early once the flag is set. The
  // lambda holds its own reference to the flag.
  std::thread watchdog([cancel] {
    for (int i = 0; i < 50 && !cancel->load(); ++i) std::this_thread::sleep_for(100ms);
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  Fetched f = fetch(*agent, "http://downloads.kavrel-stuck.invalid/GameSetup.zip", cancel);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Setting the flag lets the watchdog finish within about 100 ms. The join has to come before the
  // first ASSERT below: a failed one returns from the test, and destroying a thread still joinable
  // would terminate the process.
  cancel->store(true);
  watchdog.join();
  ASSERT_TRUE(f.failure());
  std::printf("stuck lookup after %lld ms: %s\n", static_cast<long long>(took.count()), f.failure_text().c_str());
  // Only the beginning is compared, since the system's own wording follows it.
  EXPECT_EQ(f.failure_text().rfind("请求下载地址失败：ConnectionFailed kind=TimedOut os_code=Some(12002) ", 0), 0u)
      << f.failure_text();
  EXPECT_TRUE(f.failure()->retryable);
  // The lookup never finished, so no response head arrived to give a status.
  EXPECT_FALSE(f.trace.status.has_value());
}

}  // namespace
}  // namespace kavrel
