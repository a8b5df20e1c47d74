#include "package/signature_comment.h"

namespace kavrel {

Result<PackageSignature> parse_package_signature(std::string_view comment) {
  // A comment that holds another tag after this one is refused by the whole-package form's rules.
  if (comment.substr(0, kPiecesSignatureTag.size()) == kPiecesSignatureTag &&
      comment.find(kSignatureTagFamily, 1) == std::string_view::npos) {
    KAVREL_TRY_ASSIGN(PieceRecord record, PieceRecord::parse(comment.substr(kPiecesSignatureTag.size())));
    return PackageSignature(std::move(record));
  }
  KAVREL_TRY_ASSIGN(const RawSignature signature, parse_signature_comment(comment));
  return PackageSignature(signature);
}

}  // namespace kavrel
