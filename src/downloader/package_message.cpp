#include "downloader/package_message.h"

#include <span>
#include <vector>

namespace kavrel {
namespace {

Status read_exactly(CacheReader& reader, std::uint64_t offset, std::span<std::byte> buffer) {
  Result<std::size_t> got = reader.read_at(offset, buffer);
  if (!got) return got.take_error();
  if (*got != buffer.size()) return Error("文件比预期的短");
  return success();
}

}  // namespace

Result<PackageMessage> complete_package_message(CacheReader& reader, std::uint64_t size,
                                                std::unique_ptr<Sha256Digest> digest, std::uint64_t hashed) {
  const std::uint64_t tail_start = size - package_tail_size(size);
  if (hashed > tail_start) return Error("游戏包校验越过了末尾");
  std::vector<std::byte> tail(static_cast<std::size_t>(size - hashed));
  if (Status read = read_exactly(reader, hashed, tail); !read) return read.take_error().context("读取游戏包末尾失败");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(tail.data());
  const std::span<const std::uint8_t> end_area(bytes + (tail_start - hashed), static_cast<std::size_t>(size - tail_start));
  Result<PackageEnd> end = find_package_end(end_area, size);
  if (!end) return end.take_error();
  const std::size_t signed_part = static_cast<std::size_t>(end->message_end() - hashed);
  if (Status fed = digest->update(std::span<const std::byte>(tail).first(signed_part)); !fed) return fed.take_error();
  if (Status fed = digest->update(std::as_bytes(std::span(kEmptyCommentLength))); !fed) return fed.take_error();
  Result<Sha256Value> value = digest->finish();
  if (!value) return value.take_error();
  const std::size_t comment_at = static_cast<std::size_t>(end->comment_offset() - hashed);
  return PackageMessage{*value, *end, std::string(reinterpret_cast<const char*>(bytes) + comment_at, tail.size() - comment_at)};
}

Result<PackageMessage> read_package_message(CacheReader& reader, std::uint64_t size,
                                            std::unique_ptr<Sha256Digest> digest,
                                            const std::function<void(std::uint64_t)>& progress) {
  const std::uint64_t tail_start = size - package_tail_size(size);
  std::vector<std::byte> buffer(1u << 20);
  for (std::uint64_t at = 0; at < tail_start;) {
    const std::span<std::byte> chunk =
        std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), tail_start - at)));
    if (Status read = read_exactly(reader, at, chunk); !read) return read.take_error().context("读取游戏包失败");
    if (Status fed = digest->update(chunk); !fed) return fed.take_error();
    at += chunk.size();
    if (progress) progress(at);
  }
  Result<PackageMessage> message = complete_package_message(reader, size, std::move(digest), tail_start);
  if (message && progress) progress(size);
  return message;
}

std::optional<DownloadFailure> refuse_carried_signature(std::span<const std::uint8_t> tail, std::uint64_t size) {
  Result<PackageEnd> end = find_package_end(tail, size);
  if (!end) return DownloadFailure::make(FailureCode::EndRecordMismatch, end.take_error(), false);
  const std::size_t at = static_cast<std::size_t>(end->comment_offset() - (size - tail.size()));
  const std::string_view comment(reinterpret_cast<const char*>(tail.data()) + at, tail.size() - at);
  Result<RawSignature> signature = parse_signature_comment(comment);
  if (!signature)
    return DownloadFailure::make(meant_as_signature(comment) ? FailureCode::SignatureMalformed : FailureCode::PackageUnsigned,
                                 signature.take_error(), false);
  return std::nullopt;
}

Status check_package_signature(const Result<PackageMessage>& message, const SignatureVerifier& verify) {
  const auto failed = [](Error cause) { return Error(std::string(kSignatureCheckFailed), std::move(cause)); };
  if (!message) return failed(message.error());
  Result<RawSignature> signature = parse_signature_comment(message->comment);
  if (!signature) return failed(signature.take_error());
  if (Status verified = verify(message->digest, *signature); !verified) return failed(verified.take_error());
  return success();
}

}  // namespace kavrel
