// What the WinHTTP agent makes of answers against the fault server: where Windows answers
// otherwise than Wine (12152 for a server that closes before answering, WinHttpQueryHeadersEx),
// Windows' answer is stood in through the agent's WinHTTP calls; the rest is Wine's real WinHTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "downloader/network/body_stream.h"
#include "downloader/network/download_agent_win32.h"
#include "downloader/network/request.h"
#include "downloader/network/winhttp_api_win32.h"
#include "downloader/network/winhttp_headers_win32.h"
#include "test_servers.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::test_servers;

// Each call gives a new, unset flag, so nothing here is cancelled and no two attempts share one.
CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Loads WinHTTP once per process, on first use; later calls share the same table. A failed load is
// reported at that point and leaves null.
std::shared_ptr<const WinHttpApi> real_api() {
  static const std::shared_ptr<const WinHttpApi> api = [] {
    auto loaded = WinHttpApi::load();
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded ? *loaded : nullptr;
  }();
  return api;
}

// The real calls with some replaced.
template <class Change>
SharedDownloadAgent agent_with(Change change, AgentTimeouts timeouts = {}) {
  // A new table for each agent, since the loaded one is shared and const: a call replaced in one
  // test cannot reach another.
  auto api = std::make_shared<WinHttpApi>();
  const WinHttpApi& real = *real_api();
  api->open = real.open, api->connect = real.connect, api->open_request = real.open_request;
  api->add_request_headers = real.add_request_headers, api->send_request = real.send_request;
  api->receive_response = real.receive_response, api->query_headers = real.query_headers;
  api->query_headers_ex = real.query_headers_ex, api->query_data_available = real.query_data_available;
  api->read_data = real.read_data, api->set_option = real.set_option, api->set_timeouts = real.set_timeouts;
  api->crack_url = real.crack_url, api->close_handle = real.close_handle;
  api->set_status_callback = real.set_status_callback, api->cert_open_store = real.cert_open_store;
  api->cert_close_store = real.cert_close_store;
  // Comes last, so that the replacements overwrite the real pointers copied above.
  change(*api);
  Result<SharedDownloadAgent> made = create_download_agent(timeouts, api);
  EXPECT_TRUE(made) << made.error().text();
  return made ? *made : SharedDownloadAgent();
}

RequestOutcome fetch(const SharedDownloadAgent& agent, const std::string& url) {
  AttemptTrace trace;
  return execute_request(agent, {url}, trace, fresh_flag());
}

// Windows' answer to a head it could not read, whatever Wine made of it: WinHTTP has received what
// the server sent (the agent's count of it is real), then the call fails with 12152.
BOOL WINAPI receive_as_invalid_response(HINTERNET request, LPVOID reserved) {
  // The result is dropped: the real call has to run so that the bytes are received, and it must
  // come before SetLastError, as it may set the error itself.
  real_api()->receive_response(request, reserved);
  SetLastError(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  return FALSE;
}

TEST(WinHttpAnswersTest, InvalidResponseBeforeAnyByteIsRetriedAMalformedHeadIsNot) {
  KAVREL_REQUIRE_TEST_SERVERS();
  const SharedDownloadAgent windows = agent_with([](WinHttpApi& api) { api.receive_response = receive_as_invalid_response; });
  // Both cases end in the same error 12152, so the code alone cannot tell them apart. The first
  // server closes without sending a byte, which counts as a reset connection and is worth a retry.
  // The second has sent a head that cannot be read, and that must not be retried.
  const struct {
    const char* name;
    const char* step;
    bool retryable;
    std::string text;  // how the failure begins
  } cases[] = {
      {"answers-closed", R"({"close_head": true})", true, "请求下载地址失败：Io kind=ConnectionReset os_code=Some(12152) "},
      {"answers-malformed", R"({"raw_head": "HTTP/1.1 2x0 Nonsense\r\nbroken head\r\n\r\n"})", false,
       "请求下载地址失败：BadHeader kind=InvalidInput os_code=Some(12152) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::write_fault_script(c.name, std::string(R"({"requests": [)") + c.step + "]}"));
    RequestOutcome outcome = fetch(windows, test_servers().fault_url(c.name));
    const auto* failure = std::get_if<DownloadFailure>(&outcome);
    ASSERT_TRUE(failure);
    std::printf("%s: %s\n", c.name, failure->text().c_str());
    EXPECT_EQ(failure->retryable, c.retryable);
    EXPECT_EQ(failure->text().rfind(c.text, 0), 0u) << failure->text();
  }
  // Wine's own answer to the closed connection is retried too.
  RequestOutcome wine = fetch(agent_with([](WinHttpApi&) {}), test_servers().fault_url("answers-closed"));
  ASSERT_TRUE(std::holds_alternative<DownloadFailure>(wine));
  std::printf("under Wine: %s\n", std::get<DownloadFailure>(wine).text().c_str());
  EXPECT_TRUE(std::get<DownloadFailure>(wine).retryable);
}

TEST(WinHttpAnswersTest, BytesBeforeAStallReachTheReaderWhileTheConnectionIsSilent) {
  KAVREL_REQUIRE_TEST_SERVERS();
  // The stall outlasts the test unless the reader waits for it: 20 s of read timeout.
  const SharedDownloadAgent agent = agent_with([](WinHttpApi&) {}, AgentTimeouts{15'000, 20'000});
  // The body is to be 100000 bytes long but goes silent after 1000, so the reader has those 1000
  // to give and nothing more.
  ASSERT_TRUE(test::write_fault_script("answers-stall", R"({"requests": [{"body_pattern": 100000, "stall_after": 1000}]})"));
  RequestOutcome outcome = fetch(agent, test_servers().fault_url("answers-stall"));
  ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << std::get<DownloadFailure>(outcome).text();
  auto opened = open_body_stream(std::move(std::get<Response>(outcome)), fresh_flag());
  ASSERT_TRUE(std::holds_alternative<BodyStream>(opened));
  BodyStream& stream = std::get<BodyStream>(opened);
  std::vector<std::byte> buffer(BodyStream::kChunkSize);
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  // A read may give fewer bytes than asked for, so they are gathered. Zero must not come, as 99000
  // bytes are still due.
  while (got.size() < 1000) {
    Result<std::size_t> n = stream.read(buffer);
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_GT(*n, 0u);
    got.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("1000 bytes before the stall read after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(got, test::pattern_bytes(0, 1000));
  EXPECT_LT(took, 10s);  // long before the stall ends by the 20 s read timeout
}

// ---- a Location beyond ASCII ----

// The UTF-8 bytes of what nginx sends for `return 302 "/游戏 包/GameSetup.zip"`.
const std::string kRawPath = "/\xE6\xB8\xB8\xE6\x88\x8F \xE5\x8C\x85/GameSetup.zip";

// Turns raw header bytes into wide text as a system with the given code page would. The first call
// only asks for the length. With flags 0, bytes the code page cannot read are replaced rather than
// refused, and that loss is what the cases below turn on.
std::wstring converted(const std::string& bytes, unsigned code_page) {
  const int n = MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

TEST(WinHttpAnswersTest, ConversionsUndoneOnlyWhereTheBytesComeBackForSure) {
  // The rule is to give back the exact bytes or nothing. In the raw path under 936, 0xE5 0x8C
  // forms a pair but leaves 0x85 before a slash, which is no GBK pair, so a byte is lost. E6 B8 B8
  // E6 B8 B8 splits cleanly into E6B8, B8E6 and B8B8 and is good UTF-8 as well, so it returns.
  // Under 1252 each byte has a character of its own, so even bytes that are no UTF-8 return.
  const struct {
    const char* what;
    std::string bytes;
    unsigned code_page;
    bool given_back;  // otherwise: nothing, never other bytes
  } cases[] = {
      {"UTF-8 read as Windows-1252 (a Western system, Wine)", "Location: " + kRawPath, 1252, true},
      {"every byte read as Windows-1252", std::string("X: \x80\x81\x8D\x8F\x90\x9D\xFF", 10), 1252, true},
      {"UTF-8 read as GBK (a Chinese system): pairs it cannot read", "Location: " + kRawPath, 936, false},
      {"GBK bytes read as GBK: they come back, but they are no UTF-8", "Location: /\xD3\xCE\xCF\xB7", 936, false},
      {"UTF-8 that GBK happens to read whole", "Location: /\xE6\xB8\xB8\xE6\xB8\xB8", 936, true},
      {"ASCII in any code page", "Location: /%E6%B8%B8", 936, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> back = bytes_before_conversion(converted(c.bytes, c.code_page), c.code_page);
    EXPECT_EQ(back.has_value(), c.given_back);
    if (back) {
      EXPECT_EQ(*back, c.bytes);
    }
  }
  // Only the Location is damaged: it must be reported as unreadable, not handed out altered, while
  // the ETag beside it stays usable. The lower-case lookup also shows that names match without
  // regard to case.
  const std::wstring block = L"HTTP/1.1 302 Found\r\n" + converted("Location: " + kRawPath, 936) + L"\r\nETag: \"v\"\r\n\r\n";
  const HttpHeaders headers = headers_from_converted(block, 936);
  EXPECT_FALSE(headers.find("Location"));
  EXPECT_TRUE(headers.is_unreadable("location"));
  EXPECT_EQ(headers.find("ETag"), "\"v\"");
}

// A code page that reads "é" back as "e": what its conversion wrote does not give the text back.
int WINAPI read_back_without_accents(UINT code_page, DWORD flags, LPCCH bytes, int length, LPWSTR text, int room) {
  const int n = MultiByteToWideChar(code_page, flags, bytes, length, text, room);
  for (int i = 0; text && i < n; ++i)
    if (text[i] == L'\u00E9') text[i] = L'e';
  return n;
}

TEST(WinHttpAnswersTest, AConversionThatDoesNotGiveTheTextBackIsNotUndone) {
  const std::string bytes = "Location: /caf\xE9";
  const std::wstring text = converted(bytes, 1252);
  EXPECT_EQ(bytes_before_conversion(text, 1252).value_or("nothing"), bytes);  // the system's comes back
  CodePageCalls lossy;
  lossy.to_text = read_back_without_accents;
  EXPECT_EQ(bytes_before_conversion(text, 1252, lossy).value_or("nothing"), "nothing");
}

TEST(WinHttpAnswersTest, RawUtf8LocationIsFollowedPercentEncoded) {
  KAVREL_REQUIRE_TEST_SERVERS();
  const std::string name = "answers-utf8-location";
  // The redirect leads to a path below the script's own name, so the second request is answered by
  // the script's second step.
  ASSERT_TRUE(test::write_fault_script(
      name, R"({"requests": [{"raw_head": "HTTP/1.1 302 Found\r\nLocation: /)" + name +
                R"(/游戏 包/GameSetup.zip\r\nContent-Length: 0\r\n\r\n"}, {"body_text": "ok"}]})"));
  RequestOutcome outcome = fetch(agent_with([](WinHttpApi&) {}), test_servers().fault_url(name));
  ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << std::get<DownloadFailure>(outcome).text();
  const auto requests = test::fault_requests(name);
  ASSERT_EQ(requests.size(), 2u);
  // Each non-ASCII UTF-8 byte and the blank arrive as %XX: the first character, E6 B8 B8, becomes
  // %E6%B8%B8 and the blank %20.
  EXPECT_EQ(requests[1].path, "/" + name + "/%E6%B8%B8%E6%88%8F%20%E5%8C%85/GameSetup.zip");
}

// Windows 10 2004 and later: the header bytes come from WinHttpQueryHeadersEx, laid out as WinHTTP
// does (entries, then their strings, in the caller's buffer).
DWORD WINAPI wire_headers(HINTERNET, DWORD level, ULONGLONG, UINT, DWORD*, void*, void* buffer, DWORD* length,
                          WinHttpWireHeader** headers, DWORD* count) {
  // Another level is refused, so the test also pins the value the agent asks with.
  if (level != (WINHTTP_QUERY_RAW_HEADERS | 0x01000000)) return ERROR_INVALID_PARAMETER;
  static const char* const strings[] = {"Location", "/answers-wire/\xE7\xBA\xBF/GameSetup.zip", "Content-Length", "0"};
  // Room for two entries and then the four strings with their end marks: 9 + 32 + 15 + 2 = 58
  // bytes of text.
  DWORD need = 2 * sizeof(WinHttpWireHeader);
  for (const char* s : strings) need += static_cast<DWORD>(std::strlen(s) + 1);
  // A missing or short buffer gets the needed size in length, and the caller is expected to ask
  // again with enough room.
  if (!buffer || *length < need) {
    *length = need;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto* entries = static_cast<WinHttpWireHeader*>(buffer);
  // The text starts right behind the two entries, so the pointers set below lead into the caller's
  // buffer and last only as long as it does.
  char* text = reinterpret_cast<char*>(entries + 2);
  const char* placed[4];
  for (int i = 0; i < 4; ++i) {
    placed[i] = text;
    std::strcpy(text, strings[i]);
    text += std::strlen(strings[i]) + 1;
  }
  entries[0] = {placed[0], placed[1]};
  entries[1] = {placed[2], placed[3]};
  *headers = entries;
  *count = 2;
  // The result is the error code itself, not a BOOL with GetLastError.
  return ERROR_SUCCESS;
}

TEST(WinHttpAnswersTest, HeaderBytesComeFromQueryHeadersExWhereTheSystemHasIt) {
  KAVREL_REQUIRE_TEST_SERVERS();
  // The head on the wire says /elsewhere: the request that follows shows which reading was taken.
  ASSERT_TRUE(test::write_fault_script(
      "answers-wire", R"({"requests": [{"status": 302, "headers": [["Location", "/answers-wire/elsewhere"]]}, {"body_text": "ok"}]})"));
  const SharedDownloadAgent agent = agent_with([](WinHttpApi& api) { api.query_headers_ex = wire_headers; });
  RequestOutcome outcome = fetch(agent, test_servers().fault_url("answers-wire"));
  ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << std::get<DownloadFailure>(outcome).text();
  const auto requests = test::fault_requests("answers-wire");
  ASSERT_EQ(requests.size(), 2u);
  // The bytes E7 BA BF from the replaced call, percent-encoded. Had the head on the wire been
  // used, the path would end in /elsewhere.
  EXPECT_EQ(requests[1].path, "/answers-wire/%E7%BA%BF/GameSetup.zip");
}

}  // namespace
}  // namespace kavrel
