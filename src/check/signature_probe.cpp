#include "check/signature_probe.h"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "downloader/network/body_stream.h"
#include "downloader/network/request.h"
#include "downloader/range_match.h"

namespace kavrel {
namespace {

// The last bytes of the package held in memory, read at their offsets in the whole file.
class TailReader final : public CacheReader {
 public:
  TailReader(const std::vector<std::byte>& bytes, std::uint64_t base) : bytes_(bytes), base_(base) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    if (offset < base_) return Error("读取位置在保留的末尾之前");
    if (offset - base_ >= bytes_.size()) return std::size_t{0};
    const std::size_t at = static_cast<std::size_t>(offset - base_);
    const std::size_t n = std::min(buffer.size(), bytes_.size() - at);
    std::copy_n(bytes_.data() + at, n, buffer.begin());
    return n;
  }

 private:
  const std::vector<std::byte>& bytes_;
  std::uint64_t base_;
};

// Sends `request` and streams its body to `chunk`; an answer other than `status` is an error.
Status fetch(const SharedDownloadAgent& agent, const DownloadRequest& request, std::uint16_t status,
             const CancelFlag& cancel, const std::function<Status(std::span<const std::byte>)>& chunk,
             const std::function<bool(const Response&)>& accept = {}) {
  AttemptTrace trace;
  RequestOutcome outcome = execute_request(agent, request, trace, cancel);
  if (auto* failure = std::get_if<DownloadFailure>(&outcome)) return std::move(failure->error);
  Response& response = std::get<Response>(outcome);
  if (response.status != status || (accept && !accept(response)))
    return Error("请求下载地址失败：HTTP " + std::to_string(response.status));
  auto opened = open_body_stream(std::move(response), cancel);
  if (auto* failure = std::get_if<DownloadFailure>(&opened)) return std::move(failure->error);
  BodyStream& body = std::get<BodyStream>(opened);
  std::vector<std::byte> buffer(BodyStream::kChunkSize);
  for (;;) {
    Result<std::size_t> read = body.read(std::span<std::byte>(buffer));
    if (!read) return read.take_error().context("读取下载内容失败");
    if (*read == 0) return success();
    if (Status taken = chunk(std::span<const std::byte>(buffer).first(*read)); !taken) return taken;
  }
}

Status read_tail(const SharedDownloadAgent& agent, const HostFindings& host, std::uint64_t total,
                 const CancelFlag& cancel) {
  const std::uint64_t keep = package_tail_size(total);
  const RangeAsk ask{total - keep, total - 1, total, host.decision->validator};
  std::vector<std::uint8_t> tail;
  Status fetched = fetch(
      agent, ask.request(host.probe.final_url), 206, cancel,
      [&](std::span<const std::byte> bytes) -> Status {
        if (tail.size() + bytes.size() > keep) return Error("范围响应比请求的长");
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        tail.insert(tail.end(), p, p + bytes.size());
        return success();
      },
      [&](const Response& response) { return match_range(ask, response.headers).answers(); });
  if (!fetched) return fetched.take_error().context("读取游戏包末尾失败");
  Result<PackageEnd> end = find_package_end(tail, total);
  if (!end) return end.take_error();
  const std::size_t at = static_cast<std::size_t>(end->comment_offset() - (total - keep));
  Result<RawSignature> signature =
      parse_signature_comment(std::string_view(reinterpret_cast<const char*>(tail.data()) + at, tail.size() - at));
  if (!signature) return signature.take_error();
  return success();
}

// The whole package once: all but the last bytes into the digest as they come, the rest kept.
Status read_whole(const SharedDownloadAgent& agent, const HostFindings& host, const SignatureProbe& probe,
                  const CancelFlag& cancel) {
  Result<std::unique_ptr<Sha256Digest>> digest = probe.make_digest();
  if (!digest) return digest.take_error();
  const std::optional<std::uint64_t> total = host.decision ? host.decision->total : std::nullopt;
  std::vector<std::byte> kept;
  std::uint64_t read = 0;
  Status fetched = fetch(agent, DownloadRequest{host.url}, 200, cancel, [&](std::span<const std::byte> bytes) -> Status {
    kept.insert(kept.end(), bytes.begin(), bytes.end());
    read += bytes.size();
    if (kept.size() > kPackageTailBytes) {
      constexpr std::size_t tail_bytes{kPackageTailBytes};  // bounded: a constant the braces refuse unless it fits
      const std::size_t out = kept.size() - tail_bytes;
      if (Status fed = (*digest)->update(std::span<const std::byte>(kept).first(out)); !fed) return fed;
      kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(out));
    }
    if (probe.progress) probe.progress(read, total);
    return success();
  });
  if (!fetched) return Error(std::string(kSignatureCheckFailed), fetched.take_error());
  TailReader reader(kept, read - kept.size());
  return check_package_signature(complete_package_message(reader, read, std::move(*digest), read - kept.size()),
                                 probe.verify);
}

void fact(HostReport& report, std::string_view zh, std::string_view en, const std::string& value) {
  report.facts.push_back(std::string(zh) + " / " + std::string(en) + ": " + value);
}

}  // namespace

SignatureFindings probe_signature(const SharedDownloadAgent& agent, const HostFindings& host,
                                  const SignatureProbe& probe, const CancelFlag& cancel) {
  SignatureFindings found;
  if (host.probe.failure) return found;
  const bool ranges = host.probe.status == 206 && host.decision && host.decision->total;
  if (ranges) {
    found.carried = read_tail(agent, host, *host.decision->total, cancel);
  } else {
    found.tail_unavailable = {"服务器不支持范围请求，无法只读取包的末尾", "the server does not answer ranges, so the end of the package cannot be read alone"};
  }
  if (probe.key) found.verified = read_whole(agent, host, probe, cancel);
  return found;
}

void report_signature(const SignatureFindings& found, bool have_key, HostReport& report) {
  if (found.tail_unavailable) {
    fact(report, "签名", "signature", found.tail_unavailable->first + " / " + found.tail_unavailable->second);
  } else if (found.carried) {
    if (*found.carried) {
      fact(report, "签名", "signature", "有 / present (" + std::string(kPackageSignatureTag.substr(0, 13)) + ")");
    } else {
      const std::string cause = found.carried->error().text();
      const bool malformed = cause.rfind(kMalformedSignature, 0) == 0;
      fact(report, "签名", "signature",
           cause == kUnsignedPackage ? std::string("没有 / none") : "没有可读的签名 / none readable: " + cause);
      if (have_key) {
        report.issues.push_back({true, "配置了发布者公钥的启动器会拒绝这个包：" + cause,
                                 "a launcher configured with the publisher's key refuses this package: " + cause});
      } else if (malformed) {
        report.issues.push_back({false, "包的注释像签名但无法读取：" + cause,
                                 "the package's comment looks like a signature but cannot be read: " + cause});
      }
    }
  }
  if (found.verified) {
    if (*found.verified) {
      fact(report, "签名校验", "signature check", "通过 / verified with the publisher's key");
    } else {
      const std::string cause = found.verified->error().text();
      fact(report, "签名校验", "signature check", "不通过 / failed: " + cause);
      report.issues.push_back({true, "启动器会拒绝这个包：" + cause, "the launcher refuses this package: " + cause});
    }
  }
}

}  // namespace kavrel
