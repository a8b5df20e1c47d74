#include "check/signature_probe.h"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "downloader/body_copy.h"
#include "downloader/network/body_stream.h"
#include "downloader/network/request.h"
#include "downloader/range_match.h"
#include "package/piece_hasher.h"
#include "package/signature_check.h"
#include "package/signature_comment.h"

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

// Sends `request`; an answer that `accept` refuses is a failure (HttpStatus), one it takes is opened.
std::variant<BodyStream, DownloadFailure> open_answer(const SharedDownloadAgent& agent, const DownloadRequest& request,
                                                      const CancelFlag& cancel,
                                                      const std::function<bool(const Response&)>& accept) {
  AttemptTrace trace;
  RequestOutcome outcome = execute_request(agent, request, trace, cancel);
  if (auto* failure = std::get_if<DownloadFailure>(&outcome)) return std::move(*failure);
  Response& response = std::get<Response>(outcome);
  if (!accept(response))
    return DownloadFailure::make(FailureCode::HttpStatus,
                                 Error(failure_message(FailureCode::HttpStatus, response.status)), false);
  return open_body_stream(std::move(response), cancel);
}

// The body through the one loop, in chunks of the body stream's size.
BodyCopy copy_answer(BodyStream& body, const BodySink& sink, BodyLimit limit = {}) {
  std::vector<std::byte> buffer(BodyStream::kChunkSize);
  return copy_body(body, std::span<std::byte>(buffer), sink, limit);
}

Error read_failure(Error cause) { return std::move(cause).context(failure_message(FailureCode::BodyRead)); }

CarriedSignature read_tail(const SharedDownloadAgent& agent, const HostFindings& host, std::uint64_t total,
                           const CancelFlag& cancel) {
  const auto unread = [](FailureCode code, Error cause) {
    return CarriedSignature{DownloadFailure::make(code, std::move(cause).context("读取游戏包末尾失败"), false), {}};
  };
  const std::uint64_t keep = package_tail_size(total);
  const RangeAsk ask{total - keep, total - 1, total, host.decision->validator};
  auto opened = open_answer(agent, ask.request(host.probe.final_url), cancel, [&](const Response& response) {
    return match_range(ask, response.status, response.headers).answers();
  });
  if (auto* failure = std::get_if<DownloadFailure>(&opened)) return unread(failure->code, std::move(failure->error));
  std::vector<std::uint8_t> tail;
  const BodySink append = [&](std::span<const std::byte> bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    tail.insert(tail.end(), p, p + bytes.size());
    return success();
  };
  BodyCopy copy = copy_answer(std::get<BodyStream>(opened), append, BodyLimit{keep});
  if (copy.end == BodyCopyEnd::ReadFailed) return unread(FailureCode::BodyRead, read_failure(std::move(*copy.error)));
  if (copy.end == BodyCopyEnd::TooLong) return unread(FailureCode::BodyTooLong, Error("范围响应比请求的长"));
  std::variant<TailSignature, DownloadFailure> carried = read_carried_signature(tail, total);
  if (auto* failure = std::get_if<DownloadFailure>(&carried)) return {std::move(*failure), {}};
  const TailSignature& found = std::get<TailSignature>(carried);
  if (const auto* record = std::get_if<PieceRecord>(&found.signature))
    return {std::nullopt, PieceLayout{found.end.comment_offset(), record->layout().piece_size}};
  return {};
}

// The whole package through one GET, each chunk to `sink` as it comes; the error is the request's
// or the body's.
Status read_whole_body(const SharedDownloadAgent& agent, const HostFindings& host, const CancelFlag& cancel,
                       const BodySink& sink) {
  auto opened = open_answer(agent, DownloadRequest{host.url}, cancel,
                            [](const Response& response) { return response.status == 200; });
  if (auto* failure = std::get_if<DownloadFailure>(&opened)) return std::move(failure->error);
  BodyCopy copy = copy_answer(std::get<BodyStream>(opened), sink);
  if (copy.end == BodyCopyEnd::ReadFailed) return read_failure(std::move(*copy.error));
  if (copy.end == BodyCopyEnd::WriteFailed) return std::move(*copy.error);
  return success();
}

// The whole package once: all but the last bytes into the message's digest as they come, the rest
// kept, and the pieces that the end showed hashed beside.
Status read_whole(const SharedDownloadAgent& agent, const HostFindings& host, const SignatureProbe& probe,
                  const std::optional<PieceLayout>& carried_pieces, const CancelFlag& cancel) {
  KAVREL_TRY_ASSIGN(std::unique_ptr<Sha256Digest> digest, probe.make_digest());
  std::optional<PieceHasher> pieces;
  if (carried_pieces) pieces.emplace(*carried_pieces, probe.make_digest);
  const std::optional<std::uint64_t> total = host.decision ? host.decision->total : std::nullopt;
  std::vector<std::byte> kept;
  std::uint64_t read = 0;
  const BodySink hash = [&](std::span<const std::byte> bytes) -> Status {
    if (pieces) KAVREL_TRY(pieces->update(bytes));
    kept.insert(kept.end(), bytes.begin(), bytes.end());
    read += bytes.size();
    if (kept.size() > kPackageTailBytes) {
      constexpr std::size_t tail_bytes{kPackageTailBytes};  // bounded: a constant the braces refuse unless it fits
      const std::size_t out = kept.size() - tail_bytes;
      KAVREL_TRY(digest->update(std::span<const std::byte>(kept).first(out)));
      kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(out));
    }
    if (probe.progress) probe.progress(read, total);
    return success();
  };
  if (Status body = read_whole_body(agent, host, cancel, hash); !body) return signature_check_failed(body.take_error());
  TailReader reader(kept, read - kept.size());
  Result<PackageTail> tail = read_package_tail(reader, read);
  if (!tail) return signature_check_failed(tail.take_error());
  PackageHashes hashes;
  hashes.message_length = tail->message_length();
  hashes.message = [&]() -> Result<Sha256Value> {
    KAVREL_TRY_ASSIGN(const PackageMessage message,
                      complete_package_message(reader, read, std::move(digest), read - kept.size()));
    return message.digest;
  };
  hashes.pieces = [&](const PieceLayout& layout) -> Result<std::vector<Sha256Value>> {
    // Pieces the end did not show beforehand: the package once more, hashed in them.
    if (!pieces || pieces->layout() != layout) {
      pieces.emplace(layout, probe.make_digest);
      std::uint64_t again = 0;
      const BodySink rehash = [&](std::span<const std::byte> bytes) -> Status {
        KAVREL_TRY(pieces->update(bytes));
        again += bytes.size();
        if (probe.progress) probe.progress(again, total);
        return success();
      };
      KAVREL_TRY(read_whole_body(agent, host, cancel, rehash));
    }
    KAVREL_TRY_ASSIGN(HashedPieces hashed, pieces->finish());
    return std::move(hashed.digests);
  };
  return check_package_signature(tail->comment, hashes, SignatureChecker{probe.make_digest, probe.verify});
}

void fact(HostReport& report, std::string_view zh, std::string_view en, const std::string& value) {
  report.facts.push_back(std::string(zh) + " / " + std::string(en) + ": " + value);
}

}  // namespace

SignatureFindings probe_signature(const SharedDownloadAgent& agent, const HostFindings& host,
                                  const SignatureProbe& probe, const CancelFlag& cancel) {
  SignatureFindings found;
  if (host.probe.failure) return found;
  const bool ranges = host.decision && host.decision->partial_content && host.decision->total;
  if (ranges) {
    found.carried = read_tail(agent, host, *host.decision->total, cancel);
  } else {
    found.tail_unavailable = {"服务器不支持范围请求，无法只读取包的末尾", "the server does not answer ranges, so the end of the package cannot be read alone"};
  }
  if (probe.key)
    found.verified = read_whole(agent, host, probe, found.carried ? found.carried->pieces : std::nullopt, cancel);
  return found;
}

void report_signature(const SignatureFindings& found, bool have_key, HostReport& report) {
  if (found.tail_unavailable) {
    fact(report, "签名", "signature", found.tail_unavailable->first + " / " + found.tail_unavailable->second);
  } else if (found.carried) {
    if (!found.carried->failure) {
      const std::string_view tag = found.carried->pieces ? kPiecesSignatureTag : kPackageSignatureTag;
      fact(report, "签名", "signature", "有 / present (" + std::string(tag.substr(0, 13)) + ")");
    } else {
      const DownloadFailure& failure = *found.carried->failure;
      const std::string cause = failure.text();
      fact(report, "签名", "signature",
           failure.code == FailureCode::PackageUnsigned ? std::string("没有 / none")
                                                        : "没有可读的签名 / none readable: " + cause);
      if (have_key) {
        report.issues.push_back({true, "配置了发布者公钥的启动器会拒绝这个包：" + cause,
                                 "a launcher configured with the publisher's key refuses this package: " + cause});
      } else if (failure.code == FailureCode::SignatureMalformed) {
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
