// kavrel-check.exe pack: a game folder written as a package (check/package_layout.h), signed in
// pieces in the same step when a key is given.
#pragma once

#include <cstddef>
#include <string_view>

#include "package/package_crypto.h"
#include "support/error.h"

namespace kavrel {

// Packs `folder` into `out`: written beside it, signed with `key` when there is one, then put in
// its place, so a failure leaves `out` as it was. The number of entries, or the refusal
// ("无法打包：...") or "写入游戏包失败：{out}" over the system's error.
Result<std::size_t> pack_package(std::u16string_view folder, std::u16string_view out, const EcKeyPair* key);

}  // namespace kavrel
