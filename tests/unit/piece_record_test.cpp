// Signed pieces: the comment's record read back and refused as the check's steps 1 to 3 say, the
// pieces' byte ranges and the messages that name them, the signer's piece size, and the pieces'
// digests taken from a file fed in chunks of any size.
#include "package/piece_record.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "digest_double.h"
#include "package/piece_hasher.h"
#include "package/signature_comment.h"
#include "support/base64.h"

namespace kavrel {
namespace {

constexpr std::uint64_t kMib = 1u << 20;
// Four pieces of 1 MiB, the last one short.
constexpr std::uint64_t kFourPieces = 3 * kMib + 123457;

// Fills each digest with a byte of its own, 0x10 for piece 0 and 0x13 for piece 3, so that two
// digests in the wrong order cannot compare equal.
std::vector<Sha256Value> digests_of(std::size_t n) {
  std::vector<Sha256Value> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i].fill(static_cast<std::uint8_t>(0x10 + i));
  return out;
}

RawSignature sample_signature() {
  RawSignature raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(200 - i);
  return raw;
}

// The number of digests is given apart from the layout so that a test can encode a record whose
// two halves disagree, such as three hashes for a message of four pieces.
std::vector<std::uint8_t> record_of(std::uint64_t length, std::uint64_t size, std::size_t pieces) {
  return PieceRecord::encode(PieceLayout{length, size}, digests_of(pieces));
}

std::string b64(std::span<const std::uint8_t> bytes) { return base64_encode(bytes); }

// Whether the comment was accepted, when `error` is empty, or else refused with `error`; false
// (after a failed expectation) when it went otherwise.
bool accepted(const Result<PackageSignature>& parsed, const std::string& error, const char* what) {
  // Uses EXPECT throughout, since ASSERT macros return without a value and cannot stand in a
  // function that returns bool. Callers skip to the next case on false, so they look into the
  // result only when it holds a value.
  if (!error.empty()) {
    EXPECT_FALSE(parsed) << what;
    if (!parsed) {
      EXPECT_EQ(parsed.error().text(), error) << what;
    }
    return false;
  }
  // The error is read only when there is one, as the message is put together as an ordinary
  // expression.
  EXPECT_TRUE(parsed) << what << ": " << (parsed ? std::string() : parsed.error().text());
  return parsed.ok();
}

TEST(PieceRecordTest, ReadsTheRecordAndNamesEachFaultOfItsForm) {
  const std::vector<std::uint8_t> record = record_of(kFourPieces, kMib, 4);
  const RawSignature raw = sample_signature();
  const std::string tag(kPiecesSignatureTag);
  const std::string good = format_pieces_comment(record, raw);
  ASSERT_EQ(good, tag + b64(record) + ":" + b64(raw));
  // One flipped bit leaves the record's length right, so the tag is the only thing wrong with it.
  std::vector<std::uint8_t> bad_tag = record;
  bad_tag[0] ^= 1;
  const std::string malformed = "游戏包签名格式错误: ";
  const std::string two_parts = malformed + "分块签名应为块记录与签名两段，以一个冒号分隔";
  const std::string bad_signature = malformed + "签名的 base64 编码无效或签名后有多余内容";
  // A record is 28 header bytes and 32 for each piece: 156 for four pieces, 124 for three, 92 for
  // two. Most faulty records are otherwise consistent, such as 7 hashes for pieces of half a MiB,
  // so the error names the one fault meant. A piece size of 0 has to be refused before anything is
  // divided by it. For a length of 2^64 - 1 the count is 2^44, and rounding up by first adding the
  // piece size would wrap around. The sample signature really ends in "iQ=="; a "B" there leaves a
  // bit set that belongs to no byte.
  const struct {
    const char* what;
    std::string comment;
    std::string error;           // empty: accepted
    PieceLayout layout{};        // when accepted
  } cases[] = {
      {"as signed", good, "", {kFourPieces, kMib}},
      {"pieces of 2 MiB", format_pieces_comment(record_of(kFourPieces, 2 * kMib, 2), raw), "", {kFourPieces, 2 * kMib}},
      {"one piece of 4 MiB", format_pieces_comment(record_of(kFourPieces, 4 * kMib, 1), raw), "", {kFourPieces, 4 * kMib}},
      {"the shortest message", format_pieces_comment(record_of(22, kMib, 1), raw), "", {22, kMib}},
      {"a third part", good + ":", two_parts},
      {"no signature after the record", tag + b64(record), two_parts},
      {"the whole package's r||s alone", tag + b64(raw), two_parts},
      {"bad base64 in the record", tag + "!!!!:" + b64(raw), malformed + "块记录的 base64 编码无效"},
      {"stray bits before the signature's padding", good.substr(0, good.size() - 3) + "B==", bad_signature},
      {"a line break after", good + "\n", bad_signature},
      {"a signature of 63 bytes", tag + b64(record) + ":" + b64(std::vector<std::uint8_t>(63, 1)),
       malformed + "签名长度为 63 字节，应为 64 字节"},
      {"the record cut inside its header", format_pieces_comment(std::span(record).first(20), raw),
       malformed + "块记录长度为 20 字节，短于 28 字节的记录头"},
      {"a byte of the record's tag", format_pieces_comment(bad_tag, raw), malformed + "块记录不以 kavrel-pieces-v2 开头"},
      {"half a MiB", format_pieces_comment(record_of(kFourPieces, kMib / 2, 7), raw),
       malformed + "块大小 524288 字节不是至少 1 MiB 的整 MiB 数"},
      {"1 MiB and 4 KiB", format_pieces_comment(record_of(kFourPieces, kMib + 4096, 4), raw),
       malformed + "块大小 1052672 字节不是至少 1 MiB 的整 MiB 数"},
      {"no piece size", format_pieces_comment(record_of(kFourPieces, 0, 4), raw),
       malformed + "块大小 0 字节不是至少 1 MiB 的整 MiB 数"},
      {"a length shorter than an end record", format_pieces_comment(record_of(21, kMib, 1), raw),
       malformed + "签名覆盖的长度 21 字节短于 ZIP 结束记录"},
      {"the record cut short by a hash", format_pieces_comment(record_of(kFourPieces, kMib, 3), raw),
       malformed + "块记录长度为 124 字节；3269185 字节按每块 1048576 字节分为 4 块，应为 156 字节"},
      {"another piece size", format_pieces_comment(record_of(kFourPieces, 2 * kMib, 4), raw),
       malformed + "块记录长度为 156 字节；3269185 字节按每块 2097152 字节分为 2 块，应为 92 字节"},
      {"a length of 2^64 - 1", format_pieces_comment(record_of(~0ull, kMib, 1), raw),
       malformed + "块记录长度为 60 字节；18446744073709551615 字节按每块 1048576 字节分为 17592186044416 块，应为 "
                   "562949953421340 字节"},
  };
  for (const auto& c : cases) {
    Result<PackageSignature> parsed = parse_package_signature(c.comment);
    if (!accepted(parsed, c.error, c.what)) continue;
    // The pointer is null when the comment was read as the whole-package form, so this also checks
    // which form was chosen.
    const auto* pieces = std::get_if<PieceRecord>(&*parsed);
    ASSERT_NE(pieces, nullptr) << c.what;
    EXPECT_EQ(pieces->layout(), c.layout) << c.what;
    EXPECT_EQ(pieces->signature(), raw) << c.what;
    // The record's kept bytes and the signature, encoded again, must give the comment's own text
    // after the tag.
    EXPECT_EQ(b64(pieces->bytes()) + ":" + b64(raw), c.comment.substr(tag.size())) << c.what;
  }
}

TEST(PieceRecordTest, TheCommentRulesOfBothForms) {
  // Either form's parts under the other form's tag, and the rules of every comment.
  const std::vector<std::uint8_t> record = record_of(kFourPieces, kMib, 4);
  const RawSignature raw = sample_signature();
  const std::string pieces = format_pieces_comment(record, raw);
  const std::string whole = format_signature_comment(raw);
  const std::string malformed = "游戏包签名格式错误: ";
  // The tag alone decides the form. A colon is no base64 character, so two parts under the whole
  // package's tag fail as a bad signature instead of being taken for pieces. A second tag is
  // refused whichever form it belongs to.
  const struct {
    const char* what;
    std::string comment;
    std::string error;  // empty: the whole-package form, accepted
  } cases[] = {
      {"the whole package", whole, ""},
      {"R and r||s under the whole package's tag",
       std::string(kPackageSignatureTag) + pieces.substr(kPiecesSignatureTag.size()),
       malformed + "签名的 base64 编码无效或签名后有多余内容"},
      {"unsigned", "", "游戏包没有签名"},
      {"text before the tag", " " + pieces, malformed + "签名前有多余内容"},
      {"two signatures", pieces + pieces, malformed + "注释中有多个签名"},
      {"pieces, then the whole package", pieces + whole, malformed + "注释中有多个签名"},
      {"pieces of another algorithm", "kavrel-sig-v2:ecdsa-p384-sha384-pieces:" + pieces.substr(kPiecesSignatureTag.size()),
       malformed + "未知的签名版本或算法"},
  };
  for (const auto& c : cases) {
    Result<PackageSignature> parsed = parse_package_signature(c.comment);
    if (!accepted(parsed, c.error, c.what)) continue;
    // Both forms arrive in one variant, so the test asks for the kind before the value: std::get
    // on the other kind would throw.
    ASSERT_TRUE(std::holds_alternative<RawSignature>(*parsed)) << c.what;
    EXPECT_EQ(std::get<RawSignature>(*parsed), raw) << c.what;
  }
}

TEST(PieceRecordTest, PiecesAreNamedByTheirNumberAndBytes) {
  const std::vector<Sha256Value> digests = digests_of(4);
  // The parser takes the text after the tag, so the tag is cut off first, as the comment's parser
  // would have done.
  Result<PieceRecord> record =
      PieceRecord::parse(format_pieces_comment(PieceRecord::encode({kFourPieces, kMib}, digests), sample_signature())
                             .substr(kPiecesSignatureTag.size()));
  ASSERT_TRUE(record) << record.error().text();
  ASSERT_EQ(record->piece_count(), 4u);
  EXPECT_EQ(record->piece_range(0).start, 0u);
  EXPECT_EQ(record->piece_range(0).end, kMib);
  EXPECT_EQ(record->piece_range(3).start, 3 * kMib);
  EXPECT_EQ(record->piece_range(3).end, kFourPieces);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(record->check_piece(i, digests[i])) << i;
  const struct {
    std::uint64_t piece;
    // Ranges are half-open but the messages name the last byte: piece 2 is [2097152, 3145728) and
    // reads 2097152–3145727. The last piece stops at the message's end, 3269185, and not at a full
    // MiB.
    const char* error;
  } differing[] = {
      {0, "第 0 块（字节 0–1048575）与签名不符"},
      {2, "第 2 块（字节 2097152–3145727）与签名不符"},
      {3, "第 3 块（字节 3145728–3269184）与签名不符"},
  };
  for (const auto& c : differing) {
    // Offers the next piece's digest, and piece 0's for piece 3: a digest that is in the record,
    // but at another place, must still be refused.
    Status checked = record->check_piece(c.piece, digests[(c.piece + 1) % 4]);
    ASSERT_FALSE(checked) << c.piece;
    EXPECT_EQ(checked.error().text(), c.error);
  }
  // The length has to match exactly; one byte more is already a package the signature does not
  // cover.
  EXPECT_TRUE(record->check_length(kFourPieces));
  Status longer = record->check_length(kFourPieces + 1);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().text(), "分块签名覆盖 3269185 字节，游戏包到注释为止有 3269186 字节");
}

TEST(PieceRecordTest, TheSignerTakesTheLeastWholeMibForAtMost1024Pieces) {
  constexpr std::uint64_t gib = 1024 * kMib;
  // The size is the length divided by 1024 MiB, rounded up, in MiB and at least one. At 5 GiB,
  // pieces of 5 MiB come to exactly 1024; one byte more would make 1025, so the size goes to 6 MiB
  // and the count drops to 854.
  const struct {
    std::uint64_t length, size;
  } cases[] = {
      {22, kMib},       {kMib + 1, kMib},      {512 * kMib, kMib},      {gib, kMib},
      {gib + 1, 2 * kMib}, {5 * gib, 5 * kMib}, {5 * gib + 1, 6 * kMib}, {100 * gib + 22, 101 * kMib},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signer_piece_size(c.length), c.size) << c.length;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_LE((PieceLayout{c.length, c.size}.piece_count()), 1024u) << c.length;
  }
}

TEST(PieceHasherTest, EachPieceOfTheMessageWhereverItsEndFalls) {
  // Pieces of 8 bytes: the message's two zero bytes at the end of a piece, split over two pieces,
  // or alone in the last one; the file's comment length and comment after them are left out.
  const std::string comment_field("\x07\x00" "comment", 9);
  // In pieces of 8, a length of 16 puts the zeros at bytes 14 and 15, the end of piece 1; 17
  // splits them over pieces 1 and 2; 18 leaves them alone in piece 2. 15 and 22 have them end a
  // short last piece.
  for (std::uint64_t length : {15u, 16u, 17u, 18u, 22u}) {
    std::string file;
    for (std::uint64_t i = 0; i + 2 < length; ++i) file += static_cast<char>('a' + i);
    const std::string message = file + std::string(2, '\0');
    file += comment_field;
    PieceHasher hasher(PieceLayout{length, 8}, test::make_recording_digest);
    // Chunks of 3 do not divide pieces of 8, so the third chunk, bytes 6 to 8, crosses from piece
    // 0 into piece 1 and has to be split between two digests.
    for (std::size_t at = 0; at < file.size(); at += 3)
      ASSERT_TRUE(hasher.update(std::as_bytes(std::span(file).subspan(at, std::min<std::size_t>(3, file.size() - at)))));
    // Counts what was taken from the file for the message: neither the two zeros, which the file
    // does not hold, nor the bytes offered after the message's end.
    EXPECT_EQ(hasher.taken(), length - 2);
    Result<HashedPieces> pieces = hasher.finish();
    ASSERT_TRUE(pieces) << length << ": " << pieces.error().text();
    std::vector<Sha256Value> expected;
    // The expected digests are taken from the message with its zeros in place, each piece by
    // itself; substr cuts the last one short.
    for (std::uint64_t at = 0; at < length; at += 8) expected.push_back(test::fake_sha256(message.substr(at, 8)));
    EXPECT_EQ(pieces->digests, expected) << length;
  }
  // Ten bytes are far from the 28 this layout wants from the file, so finishing must fail instead
  // of giving digests of a part.
  PieceHasher short_of_the_end(PieceLayout{30, 8}, test::make_recording_digest);
  ASSERT_TRUE(short_of_the_end.update(std::as_bytes(std::span("0123456789", 10))));
  Result<HashedPieces> unfinished = short_of_the_end.finish();
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().text(), "游戏包未读完");
}

}  // namespace
}  // namespace kavrel
