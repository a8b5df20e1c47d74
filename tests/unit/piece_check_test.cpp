#include "package/piece_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "digest_double.h"
#include "support/format.h"

namespace kavrel {
namespace {

constexpr std::uint64_t kMib = 1u << 20;

// A package on disk whose message is `message_length` bytes in pieces of 1 MiB: its bytes up to the
// comment length field, that field (not zero: the message has zeros in its place) and a comment.
// The record holds each piece's digest, but those in `wrong` altered; the arriving file reads the
// package from disk.
struct SignedFile {
  SignedFile(std::uint64_t message_length, std::vector<std::uint64_t> wrong = {})
      : layout{message_length, kMib},
        path(std::filesystem::temp_directory_path() /
             format("piece-check-{}-{}.zip", ::testing::UnitTest::GetInstance()->random_seed(), counter()++)) {
    for (std::uint64_t i = 0; i + 2 < message_length; ++i) bytes += static_cast<char>(i * 7 + i / 251);
    bytes += "\x2a\x00";
    bytes += std::string(42, 'c');
    const std::string message = bytes.substr(0, message_length - 2) + std::string(2, '\0');
    std::vector<Sha256Value> digests;
    for (std::uint64_t i = 0; i < layout.piece_count(); ++i) {
      const PieceLayout::Range range = layout.piece_range(i);
      digests.push_back(test::fake_sha256(std::string_view(message).substr(range.start, range.end - range.start)));
    }
    for (std::uint64_t i : wrong) digests[i][0] ^= 1;
    const std::string comment = format_pieces_comment(PieceRecord::encode(layout, digests), RawSignature{});
    record.emplace(PieceRecord::parse(std::string_view(comment).substr(kPiecesSignatureTag.size())).value());
    rewrite();
    arriving.attach([this](std::uint64_t offset, std::span<std::byte> buffer) -> Result<std::size_t> {
      std::lock_guard lock(mutex);
      std::ifstream in(path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
      return static_cast<std::size_t>(in.gcount());
    });
    arriving.gate();
    arriving.expect(bytes.size());
    arriving.arrived(0, bytes.size());
    check.emplace(*record, bytes.size(), arriving, arriving.generation(), test::make_recording_digest);
  }
  ~SignedFile() { std::filesystem::remove(path); }

  void rewrite() {
    std::lock_guard lock(mutex);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Once the download has ended: whether the gate lets [start, end) through.
  bool readable(std::uint64_t start, std::uint64_t end) {
    std::string buffer(static_cast<std::size_t>(end - start), '\0');
    return static_cast<bool>(arriving.read_at(start, std::as_writable_bytes(std::span(buffer))));
  }
  // Whether each piece's file bytes, and no others, pass.
  std::vector<bool> passed() {
    arriving.end(true);
    std::vector<bool> out;
    for (std::uint64_t i = 0; i < layout.piece_count(); ++i) {
      const PieceLayout::Range range = check->file_range(i);
      out.push_back(readable(range.start, range.end));
    }
    return out;
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  PieceLayout layout;
  std::filesystem::path path;
  std::string bytes;
  std::optional<PieceRecord> record;
  std::mutex mutex;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  ArrivingFile arriving{cancel};
  std::optional<PieceCheck> check;
};

// Pieces pass as the writes make them whole, in whatever order they come: a piece split between two
// writes once both are in, the last one with the comment after the message. Each write's count is
// the pieces it made pass.
TEST(PieceCheckTest, EachPiecePassesOnceItsBytesAreAllWritten) {
  using Writes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // in MiB/4, the end -1: the file's end
  const struct {
    const char* what;
    std::uint64_t message_length;
    Writes writes;
    std::vector<std::uint64_t> passed;  // by each write
  } cases[] = {
      {"in file order", 3 * kMib + 100, {{0, 4}, {4, 8}, {8, 12}, {12, 99}}, {1, 1, 1, 1}},
      {"the end first, then the rest", 3 * kMib + 100, {{10, 99}, {0, 10}}, {1, 3}},
      {"a piece in two halves, the later first", 3 * kMib + 100, {{6, 8}, {4, 6}, {0, 4}, {8, 99}}, {0, 1, 1, 2}},
      {"writes inside one piece", 3 * kMib + 100, {{0, 1}, {2, 4}, {1, 2}, {4, 99}}, {0, 0, 1, 3}},
      // The message's last byte alone in the last piece: the length field's second zero.
      {"a last piece of one byte", 2 * kMib + 1, {{8, 99}, {0, 8}}, {1, 2}},
      // The two zeros are the whole last piece: the piece before ends where the field starts.
      {"a last piece of the two zeros", 2 * kMib + 2, {{8, 99}, {0, 8}}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignedFile f(c.message_length);
    const auto at = [&](std::uint64_t quarter) { return quarter == 99 ? f.bytes.size() : quarter * kMib / 4; };
    std::vector<std::uint64_t> passed;
    for (const auto& [from, to] : c.writes) {
      Result<PieceCheck::Found> found = f.check->completed(at(from), std::min<std::uint64_t>(at(to), f.bytes.size()));
      ASSERT_TRUE(found) << found.error().text();
      EXPECT_TRUE(found->fetch_again.empty());
      EXPECT_FALSE(found->refused);
      passed.push_back(found->passed);
    }
    EXPECT_EQ(passed, c.passed);
    ASSERT_TRUE(f.check->matched());
    EXPECT_EQ(f.check->matched()->size(), f.layout.piece_count());
    EXPECT_EQ(f.passed(), std::vector<bool>(f.layout.piece_count(), true));
    EXPECT_TRUE(f.readable(f.bytes.size() - 42, f.bytes.size())) << "the comment";
  }
}

// Two connections that complete the same piece at once: one of them checks it.
TEST(PieceCheckTest, APieceIsCheckedByOneCallerOnly) {
  SignedFile f(2 * kMib + 500);
  std::uint64_t passed[2] = {};
  std::thread other([&] { passed[1] = f.check->completed(0, f.bytes.size()).value().passed; });
  passed[0] = f.check->completed(0, f.bytes.size()).value().passed;
  other.join();
  EXPECT_EQ(passed[0] + passed[1], 3u);
  EXPECT_EQ(f.check->completed(0, f.bytes.size()).value().passed, 0u) << "checked again";
}

// A piece that does not match is named to be fetched once more, and checked again when those bytes
// are written again: the bytes as the record has them then pass, a second mismatch refuses with the
// piece's number and bytes. A piece that never matched never passes.
TEST(PieceCheckTest, AMismatchIsFetchedOnceMoreThenRefused) {
  const struct {
    const char* what;
    std::uint64_t wrong;
    bool fixed_when_fetched_again;
    std::string mismatch;
  } cases[] = {
      {"a body piece, fixed", 1, true, "第 1 块（字节 1048576–2097151）与签名不符"},
      {"a body piece, wrong again", 1, false, "第 1 块（字节 1048576–2097151）与签名不符"},
      {"the last piece, wrong again", 3, false, "第 3 块（字节 3145728–3145827）与签名不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fixed: the record is right, the file's bytes are not until the piece is fetched once more.
    SignedFile f(3 * kMib + 100, c.fixed_when_fetched_again ? std::vector<std::uint64_t>{} : std::vector{c.wrong});
    const PieceLayout::Range bytes = f.check->file_range(c.wrong);
    const std::size_t flipped = static_cast<std::size_t>(bytes.start) + 9;
    if (c.fixed_when_fetched_again) {
      f.bytes[flipped] ^= 1;
      f.rewrite();
    }
    Result<PieceCheck::Found> found = f.check->completed(0, f.bytes.size());
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->passed, 3u);
    ASSERT_EQ(found->fetch_again.size(), 1u);
    EXPECT_EQ(found->fetch_again[0].bytes.start, bytes.start);
    EXPECT_EQ(found->fetch_again[0].bytes.end, bytes.end);
    EXPECT_EQ(found->fetch_again[0].mismatch.text(), c.mismatch);
    EXPECT_FALSE(f.check->matched());

    // Bytes around the piece written again are not its refetch.
    EXPECT_EQ(f.check->completed(0, bytes.start).value().passed, 0u);
    if (c.fixed_when_fetched_again) {
      f.bytes[flipped] ^= 1;
      f.rewrite();
    }
    Result<PieceCheck::Found> again = f.check->completed(bytes.start, bytes.end);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->fetch_again.empty());
    if (c.fixed_when_fetched_again) {
      EXPECT_FALSE(again->refused);
      EXPECT_EQ(again->passed, 1u);
      EXPECT_TRUE(f.check->matched());
    } else {
      ASSERT_TRUE(again->refused);
      EXPECT_EQ(again->refused->text(), c.mismatch);
      EXPECT_EQ(f.check->completed(bytes.start, bytes.end).value().passed, 0u) << "refused for good";
    }
    std::vector<bool> expected(4, true);
    expected[c.wrong] = c.fixed_when_fetched_again;
    EXPECT_EQ(f.passed(), expected);
  }
}

// A file that has started over since the record was vouched for: nothing of it is checked.
TEST(PieceCheckTest, AFileThatStartedOverIsNotChecked) {
  SignedFile f(2 * kMib + 500);
  f.arriving.emptied();
  f.arriving.expect(f.bytes.size());
  f.arriving.arrived(0, f.bytes.size());
  Result<PieceCheck::Found> found = f.check->completed(0, f.bytes.size());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->passed, 0u);
  EXPECT_FALSE(f.check->matched());
  EXPECT_EQ(f.passed(), std::vector<bool>(3, false));
}

}  // namespace
}  // namespace kavrel
