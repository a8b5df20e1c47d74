#include "downloader/network/failure_code.h"

#include "downloader/network/cancelled.h"
#include "package/package_signature.h"

namespace kavrel {
namespace {

// Every transport failure says the client's kind and the deepest useful cause (transport_failure).
constexpr std::string_view kTransportMessage = "请求下载地址失败：{} {}";

}  // namespace

// One case a row, so that the compiler asks for the row of a new code.
FailureTexts failure_texts(FailureCode code) {
  using C = FailureCode;
  switch (code) {
    case C::NameNotResolved:
      return {"NameNotResolved", kTransportMessage, "主机名无法解析", "the host name does not resolve"};
    case C::ConnectionRefused:
      return {"ConnectionRefused", kTransportMessage, "端口拒绝连接", "the port refuses connections"};
    case C::TimedOut:  // the connect and the read timeouts, in seconds
      return {"TimedOut", kTransportMessage, "连接或响应超时（连接 {} 秒，每次读取 {} 秒）",
              "the connection or the answer timed out ({} s to connect, {} s per read)"};
    case C::TlsFailed:
      return {"TlsFailed", kTransportMessage, "TLS 失败：系统不信任证书、主机名不符，或服务器不支持 TLS 1.2 及以上",
              "TLS failed: a certificate the system does not trust, a host name that does not match, or a server "
              "without TLS 1.2 or later"};
    case C::ConnectionFailed: return {"ConnectionFailed", kTransportMessage, "", ""};
    case C::ConnectionBroken: return {"ConnectionBroken", kTransportMessage, "", ""};
    case C::BadResponseHead: return {"BadResponseHead", kTransportMessage, "", ""};
    case C::UrlRejected: return {"UrlRejected", kTransportMessage, "", ""};
    case C::ClientRefused: return {"ClientRefused", kTransportMessage, "", ""};
    case C::TransportOther: return {"TransportOther", kTransportMessage, "", ""};

    case C::InvalidUrl:
      return {"InvalidUrl", "下载地址无效", "地址不是有效的 URL", "the address is not a valid URL"};
    case C::TooManyRedirects:  // kMaxRedirects
      return {"TooManyRedirects", "下载地址跳转次数过多", "跳转超过 {} 次，启动器放弃",
              "more than {} redirects: the launcher gives up", true};
    case C::BadRedirect:
      return {"BadRedirect", "下载地址跳转无效", "跳转没有 Location、Location 无法解析，或目标不是 http/https：启动器放弃",
              "a redirect without a Location, with one that does not parse, or to a scheme other than http and "
              "https: the launcher gives up",
              true};
    case C::HttpStatus:  // the status
      return {"HttpStatus", "请求下载地址失败：HTTP {}", "服务器返回 HTTP {}", "the server answers HTTP {}"};
    case C::ServerDelayTooLong:  // the message over HttpStatus's: the delay; the host check's: the status,
                                 // the delay and kLongestServerDelay
      return {"ServerDelayTooLong", "服务端要求 {} 秒后重试",
              "服务器返回 HTTP {}，Retry-After 要求 {} 秒后重试，超过 {} 秒：启动器立即放弃",
              "the server answers HTTP {} with a Retry-After of {} s, more than {} s: the launcher gives up at once",
              true};

    case C::BadContentLength: return {"BadContentLength", "下载响应长度无效", "", ""};
    case C::AnswerTooLarge: return {"AnswerTooLarge", "", "", ""};  // refuse_oversized_answer says why
    case C::ResumeMismatch: return {"ResumeMismatch", "续传响应范围或文件标识不匹配，重新下载", "", ""};
    case C::ResumeExpired: return {"ResumeExpired", "续传断点已失效，重新下载", "", ""};

    case C::BodyRead: return {"BodyRead", "读取下载内容失败", "", ""};
    case C::BodyTooLong: return {"BodyTooLong", "下载响应超出声明范围，重新下载", "", ""};
    case C::BodyLengthMismatch: return {"BodyLengthMismatch", "下载响应长度不匹配", "", ""};
    case C::PackageTooLarge: return {"PackageTooLarge", "下载包大小超出支持范围", "", ""};
    case C::BodyCut: return {"BodyCut", "下载响应没有声明长度，在游戏包结束前中断", "", ""};

    case C::SegmentMismatch: return {"SegmentMismatch", "分段响应不匹配（HTTP {}），回退到单连接", "", ""};  // the status
    case C::SegmentRead: return {"SegmentRead", "读取分段失败，回退到单连接", "", ""};
    case C::SegmentLength: return {"SegmentLength", "分段正文长度不符，回退到单连接", "", ""};

    case C::CacheFailed: return {"CacheFailed", "", "", ""};  // the file's step: write, flush, reset, reopen

    case C::Cancelled: return {"Cancelled", kCancelledMessage, "检查被取消", "the check was cancelled"};
    case C::ThreadStart: return {"ThreadStart", "", "", ""};  // the thread's owner says which
    case C::NetworkThreadGone: return {"NetworkThreadGone", "下载网络线程已退出", "", ""};
    case C::Internal: return {"Internal", "", "", ""};  // the thread's owner says which

    case C::PackageUnsigned: return {"PackageUnsigned", kUnsignedPackage, "", ""};
    case C::SignatureMalformed: return {"SignatureMalformed", kMalformedSignature, "", ""};
    case C::EndRecordMismatch: return {"EndRecordMismatch", kEndRecordMismatch, "", ""};
    case C::SignatureMismatch: return {"SignatureMismatch", "", "", ""};  // the record's check says why
  }
  return {"Unknown", "", "", ""};
}

}  // namespace kavrel
