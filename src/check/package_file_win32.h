// The publisher's files on disk for kavrel-check: a new key file, and a package signed in place in
// either form.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "package/package_crypto.h"
#include "support/error.h"

namespace kavrel {

// Writes a new key pair's PEM to `path`, which must not exist yet ("写入私钥文件失败：{}").
Result<EcKeyPair> write_new_key_file(std::u16string_view path);

// Reads the key pair from a PEM key file ("读取私钥文件失败：{}").
Result<EcKeyPair> read_key_file(std::u16string_view path);

// The two forms of signature: signed pieces ("kavrel-sig-v2:...") or the whole package ("kavrel-sig-v1:...").
enum class SignatureForm { Pieces, Whole };

// Signs the package at `path` in `form`: its comment is replaced by the signature. The signed
// package is written beside it and then put in its place, so a failure leaves the file as it was
// ("签名游戏包失败：{}"). `progress` is told the bytes read so far and the size.
Status sign_package_file(std::u16string_view path, const EcKeyPair& key, SignatureForm form,
                         const std::function<void(std::uint64_t, std::uint64_t)>& progress = {});

}  // namespace kavrel
