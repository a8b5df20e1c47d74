// The check of a package against the signature its archive comment carries, in either form and in
// the order the form defines. Nothing of the package is compared with signed pieces before the
// signature has shown that the record is the publisher's; what the check needs of the package's
// bytes it asks for only then, so a package refused sooner is not read for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "package/package_signature.h"
#include "package/piece_record.h"
#include "support/error.h"

namespace kavrel {

struct SignatureChecker {
  DigestFactory make_digest;  // for the piece record's own digest
  SignatureVerifier verify;   // the publisher's key
};

// What the check asks of the package.
struct PackageHashes {
  std::uint64_t message_length = 0;  // the package's own: its end record's offset + 22
  // The whole-package form: the message's SHA-256.
  std::function<Result<Sha256Value>()> message;
  // Signed pieces: each piece's SHA-256 for the layout of the package's message in the record's P.
  std::function<Result<std::vector<Sha256Value>>(const PieceLayout&)> pieces;
};

// "游戏包签名校验失败" over `cause`.
Error signature_check_failed(Error cause);

// Whether signed pieces' record R is the publisher's (kSignatureMismatch) and covers a message of
// `message_length` bytes (PieceRecord::check_length): all that the package's end can tell of them.
Status check_piece_record(const PieceRecord& record, std::uint64_t message_length, const SignatureChecker& checker);

// "游戏包签名校验失败" over the cause: no signature, a malformed one, kSignatureMismatch, for signed
// pieces the length and the first piece that differs, or the failure of a hash.
Status check_package_signature(std::string_view comment, const PackageHashes& hashes, const SignatureChecker& checker);

}  // namespace kavrel
