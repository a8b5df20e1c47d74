// The signed message of a package read from a file, and the check at the end of a download: the
// bytes before the tail come from the prefix hasher (or a plain read of a whole file), the tail is
// read here, its end record found, the comment set aside and two zero bytes put in place of its
// length; signed pieces come from the hasher, or from a plain read of a whole file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "downloader/cache_file.h"
#include "downloader/network/transport_records.h"
#include "package/package_signature.h"
#include "package/piece_record.h"
#include "package/prefix_hasher.h"
#include "package/signature_check.h"
#include "package/signature_comment.h"
#include "support/error.h"

namespace kavrel {

// The end of a package: its end record and its comment.
struct PackageTail {
  PackageEnd end;
  std::string comment;
  // The message's length L: the end record's offset + 22.
  std::uint64_t message_length() const { return end.comment_offset(); }
};

// The tail of a file of `size` bytes. Errors: the read's ("读取游戏包末尾失败"),
// "游戏包的结束记录与文件长度不符".
Result<PackageTail> read_package_tail(CacheReader& reader, std::uint64_t size);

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

// Each piece's digest of a file whose message lies as `layout` says, read from the start
// ("读取游戏包失败" over the read's error), `progress` told the bytes read so far.
Result<std::vector<Sha256Value>> read_message_pieces(CacheReader& reader, const PieceLayout& layout,
                                                     const DigestFactory& make_digest,
                                                     const std::function<void(std::uint64_t)>& progress = {});

// The signature the end of a package of `size` bytes carries, and where its end record lies, from
// its last package_tail_size(size) bytes; otherwise, not retryable, EndRecordMismatch,
// PackageUnsigned or SignatureMalformed over the error that says so.
struct TailSignature {
  PackageEnd end;
  PackageSignature signature;
};
std::variant<TailSignature, DownloadFailure> read_carried_signature(std::span<const std::uint8_t> tail,
                                                                       std::uint64_t size);

// What the end of a package of `size` bytes carries, from its last package_tail_size(size) bytes:
// nothing for a well-formed signature whose signed pieces, if it holds them, have a record that
// passes check_piece_record; otherwise, not retryable, EndRecordMismatch, PackageUnsigned,
// SignatureMalformed or SignatureMismatch over the error that says so ("游戏包没有签名",
// "游戏包签名格式错误", kSignatureMismatch, ...). The record that passed goes to `vouched`.
std::optional<DownloadFailure> refuse_carried_signature(std::span<const std::uint8_t> tail, std::uint64_t size,
                                                        const SignatureChecker& checker,
                                                        std::optional<PieceRecord>& vouched);

// The check at the end of a download of `size` bytes, with what the prefix hasher took as it came
// (check_package_signature): the tail read here, the message's digest completed from it, or the
// pieces the hasher took. "游戏包签名校验失败" over the cause, the tail's too.
Status check_arrived_package(CacheReader& reader, std::uint64_t size, PrefixHasher::Prefix hashed,
                             const SignatureChecker& checker);

}  // namespace kavrel
