// The test servers as a Windows program under Wine sees them: reachable through WinHTTP, the files
// tests write served back, the fault server's pattern equal to ours, and the trust and name
// isolation flags true to what WinHTTP meets.
#include "test_servers.h"

#include <winhttp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/unique_resource.h"

namespace kavrel::test {
namespace {

// A failure before the response arrives leaves status 0 and an empty body. A failure while the
// body is read keeps the status and the bytes received so far beside the error, so a test that
// needs a complete body has to look at error too.
struct Fetched {
  DWORD error = 0;  // the first WinHTTP error, 0 when a response came back
  DWORD status = 0;
  std::string body;
};

// Plain WinHTTP, imported: apart from the download agent and the library it loads.
using WinHttpHandle = UniqueResource<HINTERNET, CloseWith<&WinHttpCloseHandle>>;

// One GET with WinHTTP, redirects off and no proxy, as the product's transport sets it up.
Fetched fetch(const std::string& url, const std::wstring& headers = L"") {
  Fetched out;
  // Each byte becomes one wide character, which is right for ASCII URLs only; other characters
  // must be percent-encoded by the caller.
  const std::wstring wide(url.begin(), url.end());
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  // WinHttpCrackUrl copies the parts into these buffers because both pointer and length are set.
  // The lengths count characters, and a host or path that does not fit makes the call fail.
  wchar_t host[256] = {}, path[2048] = {};
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) return {GetLastError(), 0, {}};
  WinHttpHandle session(WinHttpOpen(L"kavrel-tests", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return {GetLastError(), 0, {}};
  WinHttpHandle connection(WinHttpConnect(session.get(), host, parts.nPort, 0));
  if (!connection) return {GetLastError(), 0, {}};
  // The port alone does not turn TLS on: without this flag an https URL would be spoken to in
  // plain HTTP.
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  WinHttpHandle request(WinHttpOpenRequest(connection.get(), L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request) return {GetLastError(), 0, {}};
  // Wine applies only the request's timeouts.
  WinHttpSetTimeouts(request.get(), 10000, 10000, 10000, 10000);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  // The length -1 lets WinHTTP measure the null-terminated header text itself; with no headers the
  // length has to be 0. Callers end each header with CRLF.
  if (!WinHttpSendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    // The error code is taken before the handles close, since the return value is built before the
    // locals are destroyed, in the order request, connection, session.
    return {GetLastError(), 0, {}};
  }
  DWORD size = sizeof out.status;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &out.status, &size, WINHTTP_NO_HEADER_INDEX);
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &got)) {
      out.error = GetLastError();
      break;
    }
    // A successful read of zero bytes is the end of the body.
    if (got == 0) break;
    out.body.append(buffer, got);
  }
  return out;
}

TEST(TestServers, EndpointsNameEveryServer) {
  KAVREL_REQUIRE_TEST_SERVERS();
  const auto& s = test_servers();
  // rfind with position 0 can match only at the start, so 0 means "begins with"; an empty URL
  // gives npos and fails as well.
  for (const std::string* url : {&s.nginx_http, &s.nginx_throttled, &s.fault, &s.refused}) {
    EXPECT_EQ(url->rfind("http://127.0.0.1:", 0), 0u) << *url;
  }
  EXPECT_EQ(s.nginx_https.rfind("https://localhost:", 0), 0u) << s.nginx_https;
  for (const std::string* dir : {&s.nginx_root, &s.nginx_log, &s.fault_scripts}) {
    EXPECT_EQ(dir->rfind('/', 0), 0u) << "not an absolute unix path: " << *dir;
  }
  EXPECT_EQ(wine_path("/a/b c/d.json"), L"Z:\\a\\b c\\d.json");
}

TEST(TestServers, NginxServesWhatTestsWrite) {
  KAVREL_REQUIRE_TEST_SERVERS();
  const auto& s = test_servers();
  // Larger than the 65536-byte buffer in fetch, so the body takes several reads to arrive.
  const std::string body = pattern_bytes(0, 300000);
  ASSERT_TRUE(write_nginx_file("test-servers/whole.bin", body));
  // Taken before the first fetch, so lines that an earlier run logged for the same path are not
  // counted.
  const auto offset = nginx_log_size();

  for (const std::string* base : {&s.nginx_http, &s.nginx_throttled}) {
    const Fetched whole = fetch(*base + "/test-servers/whole.bin");
    ASSERT_EQ(whole.error, 0u) << *base;
    EXPECT_EQ(whole.status, 200u);
    EXPECT_TRUE(whole.body == body) << *base << ": " << whole.body.size() << " bytes";
  }
  // Both ends of a range are inclusive, so 65536-65545 is 10 bytes. The pattern tells this block
  // from the start of the file: byte 65536 is (0 + 256 + 1) & 0xFF = 1, while byte 0 is 0.
  const Fetched part = fetch(s.nginx_http + "/test-servers/whole.bin", L"Range: bytes=65536-65545\r\n");
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, pattern_bytes(65536, 10));

  const auto entries = nginx_log_since(offset, 3);
  ASSERT_GE(entries.size(), 3u);
  std::vector<std::string> ranges;
  for (const auto& e : entries) {
    // The log is shared, so only this test's own path counts. The fetches ran one after another,
    // hence two entries without a range and then the one with it.
    if (e.request == "GET /test-servers/whole.bin HTTP/1.1") ranges.push_back(e.range);
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "", "bytes=65536-65545"}));
}

TEST(TestServers, HttpsVerifiesExactlyWhenTheTestCaIsTrusted) {
  KAVREL_REQUIRE_TEST_SERVERS();
  const auto& s = test_servers();
  ASSERT_TRUE(write_nginx_file("test-servers/tls.txt", "over tls"));
  const Fetched got = fetch(s.nginx_https + "/test-servers/tls.txt");
  // Both outcomes are asserted, so a flag that is wrong in either direction fails the test.
  if (s.tls_trusted) {
    EXPECT_EQ(got.error, 0u);
    EXPECT_EQ(got.body, "over tls");
  } else {
    // Untrusted: 12157 under Wine, 12175 on Windows.
    EXPECT_TRUE(got.error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR || got.error == ERROR_WINHTTP_SECURE_FAILURE)
        << got.error;
  }
}

TEST(TestServers, FaultServerPlaysScriptsAndLogsRequests) {
  KAVREL_REQUIRE_TEST_SERVERS();
  // Writing the script also removes the old log, which is why exactly two requests can be expected
  // below even on a repeated run.
  ASSERT_TRUE(write_fault_script("test-servers-pattern",
                                 R"({"requests": [{"status": 503, "headers": [["Retry-After", "7"]]},
                                                  {"body_pattern": 200000, "ranges": true,
                                                   "headers": [["ETag", "\"p1\""]]}]})"));
  const std::string url = test_servers().fault_url("test-servers-pattern", "/GameSetup.zip");
  EXPECT_EQ(fetch(url).status, 503u);
  // The If-Range value equals the ETag of the second step, so the range applies: from 70000 to the
  // end of 200000 bytes leaves 130000.
  const Fetched part = fetch(url, L"Range: bytes=70000-\r\nIf-Range: \"p1\"\r\n");
  EXPECT_EQ(part.status, 206u);
  EXPECT_TRUE(part.body == pattern_bytes(70000, 130000)) << part.body.size() << " bytes";

  const auto log = fault_requests("test-servers-pattern");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].n, 1u);
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].path, "/test-servers-pattern/GameSetup.zip");
  // Header names are looked up in lower case, however the client spelled them.
  EXPECT_EQ(log[1].header("range"), "bytes=70000-");
  EXPECT_EQ(log[1].header("if-range"), "\"p1\"");
}

TEST(TestServers, RefusedPortAndUnknownNamesFailAtOnce) {
  KAVREL_REQUIRE_TEST_SERVERS();
  EXPECT_EQ(fetch(test_servers().refused + "/").error, static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
  // Checked only here so that the refused port is tested without isolated DNS too.
  if (!test_servers().dns_isolated) GTEST_SKIP() << "name lookups are not isolated here";
  const DWORD start = GetTickCount();
  EXPECT_EQ(fetch("http://kavrel-no-such-host.example/").error, static_cast<DWORD>(ERROR_WINHTTP_NAME_NOT_RESOLVED));
  // The time is printed for information; the result rests on the error code. The unsigned
  // subtraction stays right when the tick count wraps.
  std::printf("unknown name failed after %lu ms\n", static_cast<unsigned long>(GetTickCount() - start));
}

}  // namespace
}  // namespace kavrel::test
