// The signed message of a package and its check: the bytes before the tail come from the prefix
// hasher (or a plain read of a whole file), the tail is read here, its end record found, the comment
// set aside and two zero bytes put in place of its length.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "downloader/cache_file.h"
#include "downloader/network/transport_records.h"
#include "package/package_signature.h"
#include "support/error.h"

namespace kavrel {

struct PackageMessage {
  Sha256Value digest{};
  PackageEnd end;
  std::string comment;
};

// `digest` has been fed bytes [0, hashed) of a file of `size` bytes, with hashed at most
// size - package_tail_size(size); reads the rest through `reader`. Errors: the read's
// ("读取游戏包末尾失败"), "游戏包的结束记录与文件长度不符", the digest's.
Result<PackageMessage> complete_package_message(CacheReader& reader, std::uint64_t size,
                                                std::unique_ptr<Sha256Digest> digest, std::uint64_t hashed);

// The same for a whole file read from the start, `progress` told the bytes read so far.
Result<PackageMessage> read_package_message(CacheReader& reader, std::uint64_t size,
                                            std::unique_ptr<Sha256Digest> digest,
                                            const std::function<void(std::uint64_t)>& progress = {});

// What the end of a package of `size` bytes carries, from its last package_tail_size(size) bytes:
// nothing for a well-formed signature; otherwise, not retryable, EndRecordMismatch, PackageUnsigned
// or SignatureMalformed over the error that says so ("游戏包没有签名", "游戏包签名格式错误", ...).
std::optional<DownloadFailure> refuse_carried_signature(std::span<const std::uint8_t> tail, std::uint64_t size);

using SignatureVerifier = std::function<Status(const Sha256Value& digest, const RawSignature& signature)>;

// The comment as a signature, checked by `verify` over the message: "游戏包签名校验失败" over the
// cause (no signature, a malformed one, kSignatureMismatch, the end record's mismatch).
Status check_package_signature(const Result<PackageMessage>& message, const SignatureVerifier& verify);

}  // namespace kavrel
