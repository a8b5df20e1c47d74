/*
 * Turns an archive comment into one of two signature forms and runs the matching check, calling a
 * hash callback only when that check reaches it. The whole-package form verifies a single digest;
 * the piece form verifies its record, then compares digest by digest. The first failure ends the
 * check.
 */
#include "package/signature_check.h"

#include <variant>

#include "package/signature_comment.h"

namespace kavrel {
namespace {

Status check_whole(const RawSignature& signature, const PackageHashes& hashes, const SignatureChecker& checker) {
  KAVREL_TRY_ASSIGN(const Sha256Value digest, hashes.message());
  return checker.verify(digest, signature);
}

Status check_pieces(const PieceRecord& record, const PackageHashes& hashes, const SignatureChecker& checker) {
  // Must come first: the piece size used below is read from the record, and a refused record
  // returns before hashes.pieces is called.
  KAVREL_TRY(check_piece_record(record, hashes.message_length, checker));
  KAVREL_TRY_ASSIGN(const std::vector<Sha256Value> digests,
                    hashes.pieces(PieceLayout{hashes.message_length, record.layout().piece_size}));
  // The loop runs over the digests, so a shorter list would leave pieces unchecked: 3 digests
  // against 4 recorded pieces would pass 0 to 2 and never reach 3.
  if (digests.size() != record.piece_count()) return Error("游戏包的分块数与签名不符");
  for (std::size_t i = 0; i < digests.size(); ++i) KAVREL_TRY(record.check_piece(i, digests[i]));
  return success();
}

}  // namespace

Status check_piece_record(const PieceRecord& record, std::uint64_t message_length, const SignatureChecker& checker) {
  KAVREL_TRY_ASSIGN(const Sha256Value digest, sha256_of(checker.make_digest, record.bytes()));
  KAVREL_TRY(checker.verify(digest, record.signature()));
  return record.check_length(message_length);
}

Error signature_check_failed(Error cause) { return Error(std::string(kSignatureCheckFailed), std::move(cause)); }

Status check_package_signature(std::string_view comment, const PackageHashes& hashes, const SignatureChecker& checker) {
  Result<PackageSignature> signature = parse_package_signature(comment);
  if (!signature) return signature_check_failed(signature.take_error());
  Status checked = std::holds_alternative<RawSignature>(*signature)
                       ? check_whole(std::get<RawSignature>(*signature), hashes, checker)
                       : check_pieces(std::get<PieceRecord>(*signature), hashes, checker);
  if (!checked) return signature_check_failed(checked.take_error());
  return success();
}

}  // namespace kavrel
