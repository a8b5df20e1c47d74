#include "check/package_file_win32.h"

#include <windows.h>

#include <memory>
#include <span>

#include "check/private_key_pem.h"
#include "downloader/cache_file.h"
#include "downloader/package_message.h"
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

Status sign_into(const std::wstring& from, const std::wstring& beside, const EcKeyPair& key,
                 const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  UniqueHandle source(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!source) return last_os_error();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(source.get(), &size)) return last_os_error();
  const std::uint64_t total = static_cast<std::uint64_t>(size.QuadPart);
  Result<std::unique_ptr<Sha256Digest>> digest = create_sha256();
  if (!digest) return digest.take_error();
  FileReader reader(source.get());
  Result<PackageMessage> message = read_package_message(reader, total, std::move(*digest), [&](std::uint64_t read) {
    if (progress) progress(read, total);
  });
  if (!message) return message.take_error();
  Result<RawSignature> signature = sign_package_digest(key, message->digest);
  if (!signature) return signature.take_error();
  const std::string comment = format_signature_comment(*signature);

  // The copy: the signed bytes, then the new comment's length and the comment.
  if (!CopyFileW(from.c_str(), beside.c_str(), TRUE)) return last_os_error();
  UniqueHandle copy(CreateFileW(beside.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!copy) return last_os_error();
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(message->end.message_end());
  if (!SetFilePointerEx(copy.get(), at, nullptr, FILE_BEGIN)) return last_os_error();
  const std::byte length[2] = {static_cast<std::byte>(comment.size() & 0xFF), static_cast<std::byte>(comment.size() >> 8)};
  if (Status s = write_file_all(copy.get(), length); !s) return s;
  if (Status s = write_file_all(copy.get(), std::as_bytes(std::span(comment))); !s) return s;
  if (!SetEndOfFile(copy.get()) || !FlushFileBuffers(copy.get())) return last_os_error();
  copy.reset();
  source.reset();
  if (!MoveFileExW(beside.c_str(), from.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_os_error();
  return success();
}

}  // namespace

Result<EcKeyPair> write_new_key_file(std::u16string_view path) {
  const std::string shown = to_utf8_lossy(path);
  const auto failed = [&](Error cause) { return Error(format("写入私钥文件失败：{}", shown), std::move(cause)); };
  Result<EcKeyPair> pair = generate_package_key_pair();
  if (!pair) return failed(pair.take_error());
  const std::string pem = encode_private_key_pem(PrivateKeyParts{pair->public_key.point, pair->d});
  // CREATE_NEW: an existing key is never overwritten.
  UniqueHandle file(CreateFileW(win32_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  if (!file) return failed(last_os_error());
  if (Status s = write_file_all(file.get(), std::as_bytes(std::span(pem))); !s) return failed(s.take_error());
  if (!FlushFileBuffers(file.get())) return failed(last_os_error());
  return pair;
}

Result<EcKeyPair> read_key_file(std::u16string_view path) {
  const std::string shown = to_utf8_lossy(path);
  Result<std::string> text = read_whole_file(path, kMaxKeyFileBytes);
  if (!text) return Error(format("读取私钥文件失败：{}", shown), text.take_error());
  Result<PrivateKeyParts> parts = decode_private_key_pem(*text);
  if (!parts) return Error(format("读取私钥文件失败：{}", shown), parts.take_error());
  return EcKeyPair{PackageKey{parts->point}, parts->d};
}

Status sign_package_file(std::u16string_view path, const EcKeyPair& key,
                         const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  const std::wstring from = win32_path(path);
  const std::wstring beside = win32_path(std::u16string(path) + u".kavrel-signing");
  Status signed_ = sign_into(from, beside, key, progress);
  if (!signed_) {
    DeleteFileW(beside.c_str());
    return Error(format("签名游戏包失败：{}", to_utf8_lossy(path)), signed_.take_error());
  }
  return success();
}

}  // namespace kavrel
