#include "check/package_file_win32.h"

#include <windows.h>

#include <memory>
#include <span>

#include "check/private_key_pem.h"
#include "downloader/cache_file.h"
#include "downloader/package_message.h"
#include "package/piece_record.h"
#include "platform/file_io.h"
#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/long_path.h"
#include "platform/system_error.h"
#include "support/format.h"
#include "support/utf16.h"

namespace kavrel {
namespace {

constexpr std::uint64_t kMaxKeyFileBytes = 64 * 1024;

class FileReader final : public CacheReader {
 public:
  explicit FileReader(HANDLE file) : file_(file) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    return read_file_at(file_, offset, buffer);
  }

 private:
  HANDLE file_;
};

// The comment of one signature over the message.
Result<std::string> sign_whole(CacheReader& reader, std::uint64_t total, const EcKeyPair& key,
                               const std::function<void(std::uint64_t)>& progress) {
  KAVREL_TRY_ASSIGN(std::unique_ptr<Sha256Digest> digest, create_sha256());
  KAVREL_TRY_ASSIGN(const PackageMessage message, read_package_message(reader, total, std::move(digest), progress));
  KAVREL_TRY_ASSIGN(const RawSignature signature, sign_package_digest(key, message.digest));
  return format_signature_comment(signature);
}

// The comment of signed pieces: the record of the message's pieces in the signer's size, and the
// signature over it.
Result<std::string> sign_pieces(CacheReader& reader, const PackageTail& tail, const EcKeyPair& key,
                                const std::function<void(std::uint64_t)>& progress) {
  const PieceLayout layout{tail.message_length(), signer_piece_size(tail.message_length())};
  if (layout.piece_size > kMaxPieceSize) return Error("游戏包太大，无法分块签名；请用 --form v1 签名整个包");
  KAVREL_TRY_ASSIGN(const std::vector<Sha256Value> digests, read_message_pieces(reader, layout, create_sha256, progress));
  const std::vector<std::uint8_t> record = PieceRecord::encode(layout, digests);
  KAVREL_TRY_ASSIGN(const Sha256Value digest, sha256_of(create_sha256, record));
  KAVREL_TRY_ASSIGN(const RawSignature signature, sign_package_digest(key, digest));
  return format_pieces_comment(record, signature);
}

Status sign_into(const std::wstring& from, const std::wstring& beside, const EcKeyPair& key, SignatureForm form,
                 const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  UniqueHandle source(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!source) return last_os_error();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(source.get(), &size)) return last_os_error();
  const std::uint64_t total = static_cast<std::uint64_t>(size.QuadPart);
  FileReader reader(source.get());
  const auto read_so_far = [&](std::uint64_t read) {
    if (progress) progress(read, total);
  };
  KAVREL_TRY_ASSIGN(const PackageTail tail, read_package_tail(reader, total));
  KAVREL_TRY_ASSIGN(const std::string comment, form == SignatureForm::Pieces
                                                   ? sign_pieces(reader, tail, key, read_so_far)
                                                   : sign_whole(reader, total, key, read_so_far));

  // The copy: the signed bytes, then the new comment's length and the comment.
  if (!CopyFileW(from.c_str(), beside.c_str(), TRUE)) return last_os_error();
  UniqueHandle copy(CreateFileW(beside.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!copy) return last_os_error();
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(tail.end.message_end());
  if (!SetFilePointerEx(copy.get(), at, nullptr, FILE_BEGIN)) return last_os_error();
  const std::byte length[2] = {static_cast<std::byte>(comment.size() & 0xFF), static_cast<std::byte>(comment.size() >> 8)};
  KAVREL_TRY(write_file_all(copy.get(), length));
  KAVREL_TRY(write_file_all(copy.get(), std::as_bytes(std::span(comment))));
  if (!SetEndOfFile(copy.get()) || !FlushFileBuffers(copy.get())) return last_os_error();
  copy.reset();
  source.reset();
  if (!MoveFileExW(beside.c_str(), from.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_os_error();
  return success();
}

}  // namespace

Result<EcKeyPair> write_new_key_file(std::u16string_view path) {
  const std::string outer = format("写入私钥文件失败：{}", to_utf8_lossy(path));
  KAVREL_TRY_ASSIGN_WRAP(EcKeyPair pair, generate_package_key_pair(), outer);
  const std::string pem = encode_private_key_pem(PrivateKeyParts{pair.public_key.point, pair.d});
  // CREATE_NEW: an existing key is never overwritten.
  UniqueHandle file(CreateFileW(win32_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  if (!file) return Error(outer, last_os_error());
  KAVREL_TRY_WRAP(write_file_all(file.get(), std::as_bytes(std::span(pem))), outer);
  if (!FlushFileBuffers(file.get())) return Error(outer, last_os_error());
  return pair;
}

Result<EcKeyPair> read_key_file(std::u16string_view path) {
  const std::string outer = format("读取私钥文件失败：{}", to_utf8_lossy(path));
  KAVREL_TRY_ASSIGN_WRAP(const std::string text, read_whole_file(path, kMaxKeyFileBytes), outer);
  KAVREL_TRY_ASSIGN_WRAP(const PrivateKeyParts parts, decode_private_key_pem(text), outer);
  return EcKeyPair{PackageKey{parts.point}, parts.d};
}

Status sign_package_file(std::u16string_view path, const EcKeyPair& key, SignatureForm form,
                         const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  const std::wstring from = win32_path(path);
  const std::wstring beside = win32_path(std::u16string(path) + u".kavrel-signing");
  Status signed_ = sign_into(from, beside, key, form, progress);
  if (!signed_) {
    DeleteFileW(beside.c_str());
    return Error(format("签名游戏包失败：{}", to_utf8_lossy(path)), signed_.take_error());
  }
  return success();
}

}  // namespace kavrel
