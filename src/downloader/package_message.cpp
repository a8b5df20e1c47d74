/*
 * Reads a package's end, completes the hash of its signed message and checks the signature carried
 * in the ZIP comment. Before the body is there, the carried-signature functions judge tail bytes
 * already in memory, and can vouch only for a signed piece record. Once the file is complete, the
 * arrived-package check combines the comment, read afresh, with the hash state gathered during the
 * download. The two functions that read from the file's start compute the same hashes without such
 * a state, over the whole message or by pieces.
 */
#include "downloader/package_message.h"

#include <span>
#include <variant>
#include <vector>

namespace kavrel {
namespace {

// A short read is a failure here, so that callers do not hash or parse the part of the buffer that
// was never filled.
Status read_exactly(CacheReader& reader, std::uint64_t offset, std::span<std::byte> buffer) {
  Result<std::size_t> got = reader.read_at(offset, buffer);
  if (!got) return got.take_error();
  if (*got != buffer.size()) return Error("文件比预期的短");
  return success();
}

// Bytes [0, end) of the file into `sink` in chunks of 1 MiB ("读取游戏包失败" over the read's error).
Status read_from_start(CacheReader& reader, std::uint64_t end, const std::function<Status(std::span<const std::byte>)>& sink,
                       const std::function<void(std::uint64_t)>& progress) {
  std::vector<std::byte> buffer(1u << 20);
  for (std::uint64_t at = 0; at < end;) {
    // The last chunk is cut to what is left: an `end` of 2.5 MiB gives chunks of 1, 1 and 0.5 MiB.
    // The sink must use the bytes before it returns, as the next chunk overwrites them.
    const std::span<std::byte> chunk =
        std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at)));
    if (Status read = read_exactly(reader, at, chunk); !read) return read.take_error().context("读取游戏包失败");
    // The sink's error passes on without the read context, and progress counts a chunk only after
    // the sink has accepted it.
    KAVREL_TRY(sink(chunk));
    at += chunk.size();
    if (progress) progress(at);
  }
  return success();
}

}  // namespace

Result<PackageTail> read_package_tail(CacheReader& reader, std::uint64_t size) {
  std::vector<std::byte> tail(static_cast<std::size_t>(package_tail_size(size)));
  if (Status read = read_exactly(reader, size - tail.size(), tail); !read)
    return read.take_error().context("读取游戏包末尾失败");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(tail.data());
  KAVREL_TRY_ASSIGN(const PackageEnd end, find_package_end(std::span(bytes, tail.size()), size));
  // The end record speaks in file offsets, so the tail's own start is taken off to index the
  // buffer. With a size of 1000, a tail of 100 bytes and a comment at 960, the comment begins at
  // index 60 and runs for 40 bytes.
  const std::size_t comment_at = static_cast<std::size_t>(end.comment_offset() - (size - tail.size()));
  return PackageTail{end, std::string(reinterpret_cast<const char*>(bytes) + comment_at, tail.size() - comment_at)};
}

// `digest` must have been fed exactly the bytes [0, hashed) of this file; it is finished here and
// cannot be used again.
Result<PackageMessage> complete_package_message(CacheReader& reader, std::uint64_t size,
                                                std::unique_ptr<Sha256Digest> digest, std::uint64_t hashed) {
  const std::uint64_t tail_start = size - package_tail_size(size);
  // Beyond this point the digest may already hold bytes that are not part of the message and
  // cannot be taken back, and the unsigned subtractions below could wrap.
  if (hashed > tail_start) return Error("游戏包校验越过了末尾");
  // Reads from where the hash stopped, not from the tail, so the gap between them is fed too. With
  // a size of 1000, a tail from 900 and 850 bytes hashed, 150 bytes are read and the end record is
  // looked for in the last 100.
  std::vector<std::byte> tail(static_cast<std::size_t>(size - hashed));
  if (Status read = read_exactly(reader, hashed, tail); !read) return read.take_error().context("读取游戏包末尾失败");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(tail.data());
  const std::span<const std::uint8_t> end_area(bytes + (tail_start - hashed), static_cast<std::size_t>(size - tail_start));
  Result<PackageEnd> end = find_package_end(end_area, size);
  if (!end) return end.take_error();
  const std::size_t signed_part = static_cast<std::size_t>(end->message_end() - hashed);
  if (Status fed = digest->update(std::span<const std::byte>(tail).first(signed_part)); !fed) return fed.take_error();
  // The message closes with this constant in place of the file's own bytes after `message_end()`,
  // so the hash does not depend on the comment that carries the signature.
  if (Status fed = digest->update(std::as_bytes(std::span(kEmptyCommentLength))); !fed) return fed.take_error();
  Result<Sha256Value> value = digest->finish();
  if (!value) return value.take_error();
  const std::size_t comment_at = static_cast<std::size_t>(end->comment_offset() - hashed);
  return PackageMessage{*value, *end, std::string(reinterpret_cast<const char*>(bytes) + comment_at, tail.size() - comment_at)};
}

Result<PackageMessage> read_package_message(CacheReader& reader, std::uint64_t size,
                                            std::unique_ptr<Sha256Digest> digest,
                                            const std::function<void(std::uint64_t)>& progress) {
  // Stopping at the tail is the furthest the hash may go before the end record is known;
  // `complete_package_message` feeds the rest.
  const std::uint64_t tail_start = size - package_tail_size(size);
  // The digest itself moves on below, so the sink holds a reference, used only while this function
  // still owns it.
  Sha256Digest& fed = *digest;
  KAVREL_TRY(read_from_start(reader, tail_start, [&fed](std::span<const std::byte> chunk) { return fed.update(chunk); },
                             progress));
  Result<PackageMessage> message = complete_package_message(reader, size, std::move(digest), tail_start);
  // The full size is reported only once the message is complete, so a failure in the tail leaves
  // progress short of it.
  if (message && progress) progress(size);
  return message;
}

Result<std::vector<Sha256Value>> read_message_pieces(CacheReader& reader, const PieceLayout& layout,
                                                     const DigestFactory& make_digest,
                                                     const std::function<void(std::uint64_t)>& progress) {
  PieceHasher hasher(layout, make_digest);
  // The hasher, not the file's size, says how far to read, and `finish` then yields the digests in
  // the layout's terms.
  KAVREL_TRY(read_from_start(reader, hasher.file_bytes(),
                             [&hasher](std::span<const std::byte> chunk) { return hasher.update(chunk); }, progress));
  KAVREL_TRY_ASSIGN(HashedPieces pieces, hasher.finish());
  return std::move(pieces.digests);
}

Status check_arrived_package(CacheReader& reader, std::uint64_t size, PrefixHasher::Prefix hashed,
                             const SignatureChecker& checker) {
  Result<PackageTail> tail = read_package_tail(reader, size);
  if (!tail) return signature_check_failed(tail.take_error());
  PackageHashes hashes;
  hashes.message_length = tail->message_length();
  // The hasher read the same end in the same file: it took the hash the comment asks for.
  const Error other_form("游戏包的校验与签名的形式不符");
  // Both hashes are offered as callbacks, so only the form that the signature check asks for is
  // needed. This one gives its digest away, and a form that was not gathered during the download
  // ends in `other_form`.
  hashes.message = [&]() -> Result<Sha256Value> {
    if (!hashed.digest) return other_form;
    KAVREL_TRY_ASSIGN(const PackageMessage message,
                      complete_package_message(reader, size, std::move(hashed.digest), hashed.hashed));
    return message.digest;
  };
  hashes.pieces = [&](const PieceLayout& layout) -> Result<std::vector<Sha256Value>> {
    // Digests cut to another layout cover other bytes, so having pieces is not enough: their
    // layout must equal the one asked for.
    if (!hashed.pieces || hashed.pieces->layout != layout) return other_form;
    return std::move(hashed.pieces->digests);
  };
  return check_package_signature(tail->comment, hashes, checker);
}

// `tail` must be the last bytes of a file of `size` bytes, since offsets in the end record are
// turned into indexes by that assumption.
std::variant<TailSignature, DownloadFailure> read_carried_signature(std::span<const std::uint8_t> tail,
                                                                       std::uint64_t size) {
  Result<PackageEnd> end = find_package_end(tail, size);
  if (!end) return DownloadFailure::make(FailureCode::EndRecordMismatch, end.take_error(), false);
  const std::size_t at = static_cast<std::size_t>(end->comment_offset() - (size - tail.size()));
  const std::string_view comment(reinterpret_cast<const char*>(tail.data()) + at, tail.size() - at);
  Result<PackageSignature> signature = parse_package_signature(comment);
  // A comment that cannot be parsed is told apart by its look: one meant as a signature is
  // reported as malformed, any other as an unsigned package.
  if (!signature)
    return DownloadFailure::make(meant_as_signature(comment) ? FailureCode::SignatureMalformed : FailureCode::PackageUnsigned,
                                 signature.take_error(), false);
  return TailSignature{*end, std::move(*signature)};
}

// An empty result means only that nothing speaks against the package yet. A signature that is not
// a piece record is left unchecked here and `vouched` stays as it was, so the check of the
// complete file is still needed.
std::optional<DownloadFailure> refuse_carried_signature(std::span<const std::uint8_t> tail, std::uint64_t size,
                                                        const SignatureChecker& checker,
                                                        std::optional<PieceRecord>& vouched) {
  std::variant<TailSignature, DownloadFailure> carried = read_carried_signature(tail, size);
  if (auto* failure = std::get_if<DownloadFailure>(&carried)) return std::move(*failure);
  TailSignature& found = std::get<TailSignature>(carried);
  if (auto* record = std::get_if<PieceRecord>(&found.signature)) {
    if (Status checked = check_piece_record(*record, found.end.comment_offset(), checker); !checked)
      return DownloadFailure::make(FailureCode::SignatureMismatch, checked.take_error(), false);
    // Set only after the record has passed the check, because the caller goes on to rely on its
    // digests for the pieces as they arrive.
    vouched = std::move(*record);
  }
  return std::nullopt;
}

}  // namespace kavrel
