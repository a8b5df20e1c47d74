// The check at the end of a package, in either form, with a verifier that stands for the publisher's
// key and digests that record what they were made of: the order of the steps, what each failure
// says, and that nothing of the package is read for a record that is not the publisher's.
#include "package/signature_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest_double.h"

namespace kavrel {
namespace {

// Runs check_package_signature over a table of archive comments, then over one failing read. The
// two callbacks in PackageHashes stand for reading the package: each sets a flag when called, so a
// case can assert both the resulting text and which hashing was asked for. In the whole-package
// form the message digest goes to the verifier; in the pieces form the record's digest goes there
// first, and the pieces are hashed only once the record is accepted.
constexpr std::uint64_t kMib = 1u << 20;
// Three full pieces and a tail of 123457 bytes: 3145728 + 123457 = 3269185, hence four piece
// digests below.
constexpr std::uint64_t kLength = 3 * kMib + 123457;

TEST(SignatureCheckTest, StepsInOrderAndWhatEachFailureSays) {
  const RawSignature key_signs = [] {
    RawSignature raw{};
    raw.fill(0x5a);
    return raw;
  }();
  std::vector<Sha256Value> pieces(4);
  for (std::size_t i = 0; i < pieces.size(); ++i) pieces[i].fill(static_cast<std::uint8_t>(i + 1));
  const std::vector<std::uint8_t> record = PieceRecord::encode({kLength, kMib}, pieces);
  // Still four pieces, and accepted by the verifier, so the length case can fail only on the
  // length: 3269186 against 3269185.
  const std::vector<std::uint8_t> longer = PieceRecord::encode({kLength + 1, kMib}, pieces);
  const Sha256Value message = test::fake_sha256("the message");
  // The key signs these digests, with `key_signs`: the message, the record and the longer record.
  const auto signed_by_key = [&](const Sha256Value& digest) {
    const auto of = [](const std::vector<std::uint8_t>& r) {
      return test::fake_sha256(std::string(r.begin(), r.end()));
    };
    return digest == message || digest == of(record) || digest == of(longer);
  };
  std::vector<Sha256Value> one_differs = pieces;
  // One flipped bit in the piece with index 2, whose bytes run from 2 * 1048576 = 2097152 to
  // 3145727, the range the error must name.
  one_differs[2][5] ^= 1;
  RawSignature another_key = key_signs;
  another_key[0] ^= 1;

  const std::string failed = "游戏包签名校验失败: ";
  // In the case of a record the key did not sign, the record and the hashed pieces agree with each
  // other, so nothing but the signature can reject it.
  const struct {
    const char* what;
    std::string comment;
    std::vector<Sha256Value> hashed;  // what reading the package gives
    std::string error;                // empty: it passes
    bool message_read, pieces_read;
  } cases[] = {
      {"the whole package", format_signature_comment(key_signs), {}, "", true, false},
      {"the whole package, another key", format_signature_comment(another_key), {}, failed + "签名与发布者公钥不符", true, false},
      {"signed pieces", format_pieces_comment(record, key_signs), pieces, "", false, true},
      {"a piece that differs", format_pieces_comment(record, key_signs), one_differs,
       failed + "第 2 块（字节 2097152–3145727）与签名不符", false, true},
      {"a record of another key", format_pieces_comment(record, another_key), pieces, failed + "签名与发布者公钥不符",
       false, false},
      {"a record the key did not sign", format_pieces_comment(PieceRecord::encode({kLength, kMib}, one_differs), key_signs),
       one_differs, failed + "签名与发布者公钥不符", false, false},
      {"a record claiming another length", format_pieces_comment(longer, key_signs), pieces,
       failed + "分块签名覆盖 3269186 字节，游戏包到注释为止有 3269185 字节", false, false},
      {"malformed", format_pieces_comment(std::span(record).first(20), key_signs), pieces,
       failed + "游戏包签名格式错误: 块记录长度为 20 字节，短于 28 字节的记录头", false, false},
      {"unsigned", "", pieces, failed + "游戏包没有签名", false, false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a read in one case cannot count for the next.
    bool message_read = false, pieces_read = false;
    PackageHashes hashes;
    hashes.message_length = kLength;
    hashes.message = [&]() -> Result<Sha256Value> {
      message_read = true;
      return message;
    };
    hashes.pieces = [&](const PieceLayout& layout) -> Result<std::vector<Sha256Value>> {
      pieces_read = true;
      // The layout handed over has to be the one in the record. EXPECT fits here because ASSERT
      // needs a function returning void.
      EXPECT_EQ(layout, (PieceLayout{kLength, kMib})) << c.what;
      return c.hashed;
    };
    const SignatureChecker checker{test::make_recording_digest,
                                   [&](const Sha256Value& digest, const RawSignature& signature) -> Status {
                                     // Both the signature bytes and the digest must match, so
                                     // either a changed key or a changed record ends in the same
                                     // mismatch text.
                                     if (signature == key_signs && signed_by_key(digest)) return success();
                                     return Error(std::string(kSignatureMismatch));
                                   }};
    Status checked = check_package_signature(c.comment, hashes, checker);
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error) << c.what;
    EXPECT_EQ(message_read, c.message_read) << c.what;
    EXPECT_EQ(pieces_read, c.pieces_read) << c.what;
  }
}

TEST(SignatureCheckTest, AFailedReadOfThePiecesIsTheCheckFailure) {
  RawSignature raw{};
  const std::vector<Sha256Value> pieces(1);
  const std::vector<std::uint8_t> record = PieceRecord::encode({100, kMib}, pieces);
  PackageHashes hashes;
  // The message callback stays unset, since the pieces form does not ask for it. 100 bytes fit in
  // one piece, hence the single digest.
  hashes.message_length = 100;
  hashes.pieces = [](const PieceLayout&) -> Result<std::vector<Sha256Value>> {
    return Error("读取游戏包失败", Error::os(23, "Data error (cyclic redundancy check)."));
  };
  // Accepts everything, so the only possible source of failure is the read.
  const SignatureChecker checker{test::make_recording_digest,
                                 [](const Sha256Value&, const RawSignature&) { return success(); }};
  Status checked = check_package_signature(format_pieces_comment(record, raw), hashes, checker);
  ASSERT_FALSE(checked);
  // The causes are joined outermost first, with the system code at the end.
  EXPECT_EQ(checked.error().text(), "游戏包签名校验失败: 读取游戏包失败: Data error (cyclic redundancy check). (os error 23)");
}

}  // namespace
}  // namespace kavrel
