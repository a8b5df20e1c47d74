// The archive comment as a signature of either form: the whole package's r ‖ s, or signed pieces.
#pragma once

#include <string_view>
#include <variant>

#include "package/package_signature.h"
#include "package/piece_record.h"
#include "support/error.h"

namespace kavrel {

using PackageSignature = std::variant<RawSignature, PieceRecord>;

// "游戏包没有签名" for a comment not meant as a signature; "游戏包签名格式错误" over the fault for
// text before the tag, several tags, a tag of neither form, or a form's parts that do not parse.
Result<PackageSignature> parse_package_signature(std::string_view comment);

}  // namespace kavrel
