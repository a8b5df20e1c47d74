/*
 * Checks, mostly with tables of good and altered input, the text forms of a package's key and
 * signature, and the search for the ZIP end record that carries the signature as its comment. Each
 * table pairs an input with the exact error text, or with a mark that it is accepted, and accepted
 * values are compared with what they were built from. The base64 test comes first because the key
 * and signature parsers build on that decoding. The end record tests hand over a file's tail with
 * the full file size, and expect offsets counted from the start of the file.
 */
#include "package/package_signature.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "p256_points.h"
#include "support/base64.h"
#include "zip_fixture.h"

namespace kavrel {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string b64(const std::vector<std::uint8_t>& v) { return base64_encode(v); }

EcPoint sample_point() { return test::generator(); }

TEST(Base64Test, RoundTripsAndRefusesEveryOtherSpelling) {
  for (std::string_view plain : {"", "A", "AB", "ABC", "ABCD"})
    EXPECT_EQ(base64_decode(base64_encode(bytes_of(plain))), bytes_of(plain)) << plain;
  // "AB" is 16 bits, so the third character carries four real bits and two zero bits. "QUJ=" below
  // sets one of those spare bits and would decode to the same two bytes; refusing it keeps one
  // spelling for each value.
  EXPECT_EQ(base64_encode(bytes_of("AB")), "QUI=");
  for (std::string_view bad : {"QUI", "QU=I", "QUI==", "Q===", "QR==", "QUJ=", "QUI=QUI=", "QU I", "QUI-", "QUI=\n"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(PackageKeyTest, ReadsTheKeyTextAndNamesWhatIsWrong) {
  const std::vector<std::uint8_t> der = [] {
    const auto a = public_key_der(sample_point());
    return std::vector<std::uint8_t>(a.begin(), a.end());
  }();
  // The cases below overwrite bytes up to index 90, so a key of another length must stop the test
  // here.
  ASSERT_EQ(der.size(), 91u);
  const std::string good = "kavrel-key-v1:ecdsa-p256:" + b64(der);
  // Alters one byte in a fresh copy. The length stays 91, so such a key gets past the length check
  // and reaches the check its case is about.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto d = der;
    d[at] = v;
    return "kavrel-key-v1:ecdsa-p256:" + b64(d);
  };
  std::vector<std::uint8_t> shorter(der.begin(), der.end() - 1);
  std::vector<std::uint8_t> longer = der;
  longer.push_back(0);
  // 91 bytes encode to 124 characters ending in "==", so cutting the last character of the good
  // text leaves 123, which is no whole number of groups: a base64 error and not a length error. An
  // empty body is valid base64 of nothing and is refused for its length of 0.
  const struct {
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {good, nullptr},
      {"kavrel-key-v2:ecdsa-p256:" + b64(der), "缺少 kavrel-key-v1:ecdsa-p256: 前缀"},
      {b64(der), "缺少 kavrel-key-v1:ecdsa-p256: 前缀"},
      {" " + good, "缺少 kavrel-key-v1:ecdsa-p256: 前缀"},
      {good + "\n", "base64 编码无效"},
      {good.substr(0, good.size() - 1), "base64 编码无效"},
      {"kavrel-key-v1:ecdsa-p256:" + b64(shorter), "公钥长度为 90 字节，应为 91 字节"},
      {"kavrel-key-v1:ecdsa-p256:" + b64(longer), "公钥长度为 92 字节，应为 91 字节"},
      {"kavrel-key-v1:ecdsa-p256:", "公钥长度为 0 字节，应为 91 字节"},
      {with(22, 0x22), "不是 P-256 曲线的 ECDSA 公钥"},  // secp384r1's last OID byte
      {with(1, 0x5a), "不是 P-256 曲线的 ECDSA 公钥"},
      {with(26, 0x02), "公钥不是未压缩的点"},           // a compressed point's marker
      {with(90, static_cast<std::uint8_t>(der[90] ^ 1)), "公钥的点不在 P-256 曲线上"},
  };
  for (const auto& c : cases) {
    Result<PackageKey> key = parse_package_key(c.text);
    if (!c.error) {
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(key->point, sample_point());
      // Formatting the parsed key must give back the very text it came from, so a key has one
      // accepted spelling.
      EXPECT_EQ(format_package_key(*key), c.text);
    } else {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error().text(), c.error) << c.text;
    }
  }
  // Every `openssl pkey -pubout` body of a P-256 key begins with these 36 characters.
  EXPECT_EQ(good.substr(25, 36), "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE");
}

TEST(SignatureCommentTest, TellsUnsignedFromMalformed) {
  RawSignature sig{};
  // The bytes run from 255 down to 192, all different, so a shifted or swapped byte would show in
  // the comparison.
  for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<std::uint8_t>(255 - i);
  const std::string good = format_signature_comment(sig);
  ASSERT_EQ(good, "kavrel-sig-v1:ecdsa-p256-sha256:" + b64(std::vector<std::uint8_t>(sig.begin(), sig.end())));
  const std::string body = good.substr(std::string_view("kavrel-sig-v1:ecdsa-p256-sha256:").size());
  const std::string tag = "kavrel-sig-v1:ecdsa-p256-sha256:";
  const std::string unsigned_ = "游戏包没有签名";
  const std::string malformed = "游戏包签名格式错误: ";
  // What separates the two errors is whether "kavrel-sig-" occurs in the comment: the key's prefix
  // before the same body still counts as unsigned, while a known start with another version is
  // malformed. Signatures of 64 and 65 bytes both encode to 88 characters, differing only in
  // padding, so the length has to be judged after decoding.
  const struct {
    std::string comment;
    std::string error;  // empty: accepted
  } cases[] = {
      {good, ""},
      {"", unsigned_},
      {"Made with a ZIP tool", unsigned_},
      {"kavrel-key-v1:ecdsa-p256:" + body, unsigned_},
      {"kavrel-sig-v2:ecdsa-p256-sha256:" + body, malformed + "未知的签名版本或算法"},
      {"kavrel-sig-v1:ecdsa-p384-sha384:" + body, malformed + "未知的签名版本或算法"},
      {"kavrel-sig-v1:" + body, malformed + "未知的签名版本或算法"},
      {" " + good, malformed + "签名前有多余内容"},
      {good + "\n", malformed + "签名的 base64 编码无效或签名后有多余内容"},
      {good + " trailing", malformed + "签名的 base64 编码无效或签名后有多余内容"},
      {good + good, malformed + "注释中有多个签名"},
      {good + "kavrel-sig-", malformed + "注释中有多个签名"},
      {tag + body.substr(1), malformed + "签名的 base64 编码无效或签名后有多余内容"},
      {tag + b64(std::vector<std::uint8_t>(63, 1)), malformed + "签名长度为 63 字节，应为 64 字节"},
      {tag + b64(std::vector<std::uint8_t>(65, 1)), malformed + "签名长度为 65 字节，应为 64 字节"},
      {tag, malformed + "签名长度为 0 字节，应为 64 字节"},
  };
  for (const auto& c : cases) {
    Result<RawSignature> parsed = parse_signature_comment(c.comment);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(*parsed, sig);
    } else {
      ASSERT_FALSE(parsed) << c.comment;
      EXPECT_EQ(parsed.error().text(), c.error) << c.comment;
    }
  }
}

std::vector<std::uint8_t> u8(const std::vector<std::byte>& v) {
  std::vector<std::uint8_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::to_integer<std::uint8_t>(v[i]);
  return out;
}

// Calls the search as a reader of a large file would, with no more than the tail. Taking the last
// bytes of a span needs a count no larger than the span, so the tail size has to shrink with a
// short file, down to 0 for an empty one.
Result<PackageEnd> end_of(const std::vector<std::uint8_t>& file) {
  const std::uint64_t tail = package_tail_size(file.size());
  return find_package_end(std::span(file).last(tail), file.size());
}

TEST(PackageEndTest, FindsTheRecordWhoseCommentReachesTheEnd) {
  using fixture::build_zip;
  const std::vector<fixture::FixtureEntry> entries{{"a.txt", "alpha"}, {"b/c.txt", "gamma", 8}};
  const std::string max_comment(65535, 'x');
  // A comment that holds a record of its own, not reaching the end: the real record is the one before.
  std::string fake = "PK\x05\x06" + std::string(16, '\0') + std::string("\x06\x00", 2) + "12345";
  // 65535 is the most the 16-bit comment length field can say. The false record inside a comment
  // claims 6 comment bytes where 5 follow, so its end and the file's end disagree and the search
  // has to go on to the real one.
  const struct {
    const char* what;
    std::string comment;
    bool zip64;
  } sound[] = {
      {"no comment", "", false},
      {"a signature", std::string(kPackageSignatureTag) + std::string(88, 'A'), false},
      {"the longest comment", max_comment, false},
      {"a record inside the comment", fake, false},
      {"ZIP64 records", "zip64", true},
  };
  for (const auto& c : sound) {
    auto zip = build_zip(entries, {c.comment, c.zip64});
    const auto file = u8(zip.bytes);
    Result<PackageEnd> end = end_of(file);
    ASSERT_TRUE(end) << c.what << ": " << end.error().text();
    EXPECT_EQ(end->end_record, zip.layout.end) << c.what;
    EXPECT_EQ(end->comment_length, c.comment.size()) << c.what;
    // The message ends where the two-byte comment length field starts, which is 20 bytes into the
    // 22-byte end record.
    EXPECT_EQ(end->message_end(), file.size() - c.comment.size() - 2) << c.what;
    EXPECT_EQ(std::string(file.begin() + end->comment_offset(), file.end()), c.comment) << c.what;
  }

  auto plain = u8(build_zip(entries).bytes);
  auto appended = plain;
  appended.push_back('!');
  auto longer_claim = plain;
  // Without a comment the length field is the file's last two bytes, low byte first, so this is
  // its low byte.
  longer_claim[longer_claim.size() - 2] = 1;  // the comment length says one byte more than there is
  const struct {
    const char* what;
    std::vector<std::uint8_t> file;
  } broken[] = {
      {"a byte appended", appended},
      {"a comment length past the end", longer_claim},
      {"no record at all", std::vector<std::uint8_t>(100, 'P')},
      {"shorter than a record", bytes_of("PK\x05\x06")},
      {"empty", {}},
  };
  for (const auto& c : broken) {
    Result<PackageEnd> end = end_of(c.file);
    ASSERT_FALSE(end) << c.what;
    EXPECT_EQ(end.error().text(), "游戏包的结束记录与文件长度不符") << c.what;
  }
  // A tail of another length than asked for is refused, not read past.
  EXPECT_FALSE(find_package_end(std::span(plain).last(10), plain.size()));
}

TEST(PackageEndTest, OffsetsOfAPackageBeyondFourGigabytes) {
  // Only the tail is held: a ZIP64 locator and an end record with saturated fields, at 6 GiB.
  const std::uint64_t size = (6ull << 30) + 123;
  std::string tail(20, '\0');
  tail.replace(0, 4, "PK\x06\x07");
  std::string record = "PK\x05\x06";
  // Four zero bytes for the disk numbers, then all ones in both 16-bit entry counts and in the
  // 32-bit directory size and offset: the values that send a reader to the ZIP64 records.
  record += std::string(4, '\0') + std::string(4, '\xFF') + std::string(8, '\xFF');
  const std::string comment = "signed";
  record += static_cast<char>(comment.size());
  record += '\0';
  tail += record + comment;
  std::vector<std::uint8_t> bytes(tail.begin(), tail.end());
  // The caller passes the whole tail area: pad the front as the file's earlier bytes would.
  std::vector<std::uint8_t> area(kPackageTailBytes - bytes.size(), 0x33);
  area.insert(area.end(), bytes.begin(), bytes.end());
  Result<PackageEnd> end = find_package_end(area, size);
  ASSERT_TRUE(end) << end.error().text();
  // With 6 comment bytes the record starts 28 bytes before the end, at 6442451039, which does not
  // fit in 32 bits. An offset within the tail, or one cut to 32 bits, would fail here.
  EXPECT_EQ(end->end_record, size - comment.size() - 22);
  EXPECT_EQ(end->message_end(), size - comment.size() - 2);
}

}  // namespace
}  // namespace kavrel
