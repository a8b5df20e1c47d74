// The answers of WinHTTP that only Windows gives (Wine answers the same faults with Winsock codes),
// each run through the download engine: how many attempts it leads to and the text shown.
#include "downloader/network/winhttp_failure.h"

#include <gtest/gtest.h>

#include "download_test_support.h"
#include "downloader/package_download.h"

namespace kavrel {
namespace {

using engine_test::ScriptedReply;

struct Answer {
  const char* what;
  std::uint32_t code;
  WinHttpStep step;
  std::uint64_t head_bytes;
  int attempts;         // 4: retried until the attempts ran out; 1: given up at once
  std::string details;  // the failure after "请求下载地址失败："
};

// What the engine makes of the same Windows answer to every request.
std::pair<std::size_t, std::string> download_answered_with(const Answer& a) {
  engine_test::TestEnv t;
  engine_test::MemoryCacheFile cache;
  ScriptedReply reply;
  reply.transport = winhttp_transport_error(a.code, a.step, a.head_bytes, "系统说明");
  auto agent = std::make_shared<engine_test::ScriptedAgent>(std::vector<ScriptedReply>(4, reply));
  Result<std::uint64_t> result = download_to_cache(t.make(agent), cache);
  return {agent->requests().size(), result.ok() ? std::string("success") : result.error().text()};
}

TEST(WinHttpFailureTest, WindowsAnswersLeadToTheirRetriesAndTexts) {
  using S = WinHttpStep;
  const std::string os = " 系统说明 (os error ";
  const Answer answers[] = {
      // A server that closes a fresh connection before answering: Windows says 12152, Wine a reset.
      {"12152, no byte of the answer", 12152, S::ResponseHead, 0, 4,
       "Io kind=ConnectionReset os_code=Some(12152)" + os + "12152)"},
      {"12152, a head that came and is malformed", 12152, S::ResponseHead, 17, 1,
       "BadHeader kind=InvalidInput os_code=Some(12152)" + os + "12152)"},
      {"12152 after a single byte of the head", 12152, S::ResponseHead, 1, 1,
       "BadHeader kind=InvalidInput os_code=Some(12152)" + os + "12152)"},
      // While connecting or sending, 12152 is an answer that could not be read (a proxy's, to
      // CONNECT), not a connection closed before answering.
      {"12152 while connecting or sending", 12152, S::Connect, 0, 1,
       "BadHeader kind=InvalidInput os_code=Some(12152)" + os + "12152)"},
      {"12002, the head did not come in time", 12002, S::ResponseHead, 0, 4,
       "Io kind=TimedOut os_code=Some(12002)" + os + "12002)"},
      {"12002, connecting took too long", 12002, S::Connect, 0, 4,
       "ConnectionFailed kind=TimedOut os_code=Some(12002)" + os + "12002)"},
      {"12029, the connection was refused", 12029, S::Connect, 0, 4,
       "ConnectionFailed kind=ConnectionRefused os_code=Some(12029)" + os + "12029)"},
      {"12030, reset while the head was awaited", 12030, S::ResponseHead, 0, 4,
       "Io kind=ConnectionReset os_code=Some(12030)" + os + "12030)"},
      {"12030, reset while sending", 12030, S::Connect, 0, 4,
       "ConnectionFailed kind=ConnectionReset os_code=Some(12030)" + os + "12030)"},
      {"12017, the handle was closed", 12017, S::ResponseHead, 0, 4,
       "Io kind=ConnectionAborted os_code=Some(12017)" + os + "12017)"},
      {"12007, the name did not resolve", 12007, S::Connect, 0, 4, "Dns kind=Other os_code=Some(12007)" + os + "12007)"},
      // The server wants a client certificate, which the launcher never has.
      {"12044, a client certificate asked for", 12044, S::Connect, 0, 1,
       "ConnectionFailed kind=PermissionDenied os_code=Some(12044)" + os + "12044)"},
      // Windows' answer to an untrusted certificate (Wine gives 12157): a TLS failure.
      {"12175, the certificate is not trusted", 12175, S::Connect, 0, 4, "ConnectionFailed tls=系统说明 (os error 12175)"},
      {"12045, an unknown root", 12045, S::Connect, 0, 4, "ConnectionFailed tls=系统说明 (os error 12045)"},
      {"12038, the name does not match", 12038, S::Connect, 0, 4, "ConnectionFailed tls=系统说明 (os error 12038)"},
      {"12150, a 3xx without Location followed by WinHTTP", 12150, S::ResponseHead, 40, 1,
       "BadHeader kind=InvalidInput os_code=Some(12150)" + os + "12150)"},
      {"12182, a head larger than WinHTTP takes", 12182, S::ResponseHead, 70000, 1,
       "BadHeader kind=InvalidInput os_code=Some(12182)" + os + "12182)"},
      {"12006, a scheme WinHTTP does not know", 12006, S::Connect, 0, 1, "UnknownScheme "},
      {"12005, a URL WinHTTP cannot read", 12005, S::Connect, 0, 1, "InvalidUrl "},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.what);
    const auto [requests, text] = download_answered_with(a);
    EXPECT_EQ(requests, static_cast<std::size_t>(a.attempts));
    const std::string shown =
        "下载失败（已尝试 " + std::to_string(a.attempts) + " 次）: 请求下载地址失败：" + a.details + "（attempt=";
    EXPECT_EQ(text.rfind(shown, 0), 0u) << text;
  }
}

}  // namespace
}  // namespace kavrel
