// The package's hash as the download fills the cache: the prefix of written ranges, the hasher
// reading it back from the arriving file behind out-of-order segments, and the whole engine (single
// connection, resume, restart, segments) writing through the observed cache. The digest is a double
// that records what it is fed: the test compares that with the signed message byte for byte.
#include "package/prefix_hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "digest_double.h"
#include "download_test_support.h"
#include "downloader/observed_cache.h"
#include "downloader/package_download.h"
#include "downloader/package_message.h"
#include "package/piece_record.h"
#include "package/prefix_ranges.h"

namespace kavrel {
namespace {

using engine_test::MemoryCacheFile;

TEST(PrefixRangesTest, ThePrefixGrowsOnlyOverTouchingRanges) {
  const struct {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> adds;
    std::uint64_t prefix;
    std::size_t pending;
  } cases[] = {
      {"in order", {{0, 10}, {10, 25}}, 25, 0},
      {"a gap", {{0, 10}, {11, 20}}, 10, 1},
      {"the gap filled last", {{20, 30}, {10, 20}, {0, 10}}, 30, 0},
      {"overlaps", {{5, 15}, {0, 8}, {12, 40}}, 40, 0},
      {"segments each in order", {{0, 4}, {50, 54}, {25, 29}, {54, 58}, {29, 33}, {4, 8}}, 8, 2},
      {"a range inside the prefix", {{0, 100}, {10, 20}}, 100, 0},
      {"empty ranges", {{0, 0}, {5, 5}}, 0, 0},
      {"one range bridging two", {{10, 20}, {30, 40}, {0, 35}}, 40, 0},
  };
  for (const auto& c : cases) {
    PrefixRanges ranges;
    for (auto [start, end] : c.adds) ranges.add(start, end);
    EXPECT_EQ(ranges.prefix(), c.prefix) << c.what;
    EXPECT_EQ(ranges.pending(), c.pending) << c.what;
  }
}

// Pattern bytes, then an end record with a comment: the package as far as the hash cares.
std::string package_of(std::uint64_t size, const std::string& comment = "kavrel-sig-v1:test") {
  std::string end = "PK\x05\x06" + std::string(16, '\0');
  end += static_cast<char>(comment.size() & 0xFF);
  end += static_cast<char>(comment.size() >> 8);
  return engine_test::pattern_bytes(size - end.size() - comment.size()) + end + comment;
}

std::string message_of(const std::string& package, std::size_t comment_size = 18) {
  return package.substr(0, package.size() - comment_size - 2) + std::string(2, '\0');
}

constexpr std::uint64_t kMib = 1u << 20;

// A package of `size` bytes whose comment holds signed pieces of `piece_size` over its message (the
// digests in the record are not the pieces': the hash only reads the record's form).
struct PiecesPackage {
  PiecesPackage(std::uint64_t size, std::uint64_t piece_size) {
    for (std::uint64_t count = 1;; ++count) {
      const std::vector<std::uint8_t> record = PieceRecord::encode({0, piece_size}, std::vector<Sha256Value>(count));
      const std::uint64_t length = size - format_pieces_comment(record, RawSignature{}).size();
      if (PieceLayout{length, piece_size}.piece_count() != count) continue;
      comment = format_pieces_comment(PieceRecord::encode({length, piece_size}, std::vector<Sha256Value>(count)), RawSignature{});
      bytes = package_of(size, comment);
      layout = {length, piece_size};
      return;
    }
  }
  // Each piece of the message, joined by "|".
  std::string pieces() const {
    const std::string message = message_of(bytes, comment.size());
    std::string out;
    for (std::uint64_t i = 0; i < layout.piece_count(); ++i) {
      const PieceLayout::Range range = layout.piece_range(i);
      out += (i ? "|" : "") + message.substr(range.start, range.end - range.start);
    }
    return out;
  }

  std::string comment;
  std::string bytes;
  PieceLayout layout;
};

// The cache, the arriving file that follows it with the hasher reading that, and the observed cache
// in front, as the product puts them together. Every digest made records what it is fed.
struct Hashed {
  explicit Hashed(engine_test::MemoryCacheFile& file) : cache(file), reader(std::move(cache.open_reader().value())) {
    arriving.attach([this](std::uint64_t offset, std::span<std::byte> buffer) { return reader->read_at(offset, buffer); });
    hasher = std::make_unique<PrefixHasher>(arriving, [this]() -> Result<std::unique_ptr<Sha256Digest>> {
      std::lock_guard lock(mutex);
      fed.push_back(std::make_shared<std::string>());
      return std::unique_ptr<Sha256Digest>(std::make_unique<test::RecordingDigest>(fed.back()));
    });
    signed_cache = std::make_unique<ObservedCache>(cache, arriving);
    EXPECT_TRUE(hasher->start());
  }

  // What the check at the end would verify: the bytes the message's digest took, or, for signed
  // pieces, each piece's bytes joined by "|".
  std::string message(std::uint64_t size) {
    Result<PrefixHasher::Prefix> prefix = hasher->finish(size);
    if (!prefix) return "finish: " + prefix.error().text();
    if (prefix->handed_over) return "handed over";
    if (prefix->pieces) return pieces(prefix->pieces->digests);
    const std::string* whole = fed.back().get();
    Result<PackageMessage> message = complete_package_message(*reader, size, std::move(prefix->digest), prefix->hashed);
    if (!message) return "message: " + message.error().text();
    return *whole;
  }
  std::string pieces(const std::vector<Sha256Value>& digests) {
    std::string out;
    for (const Sha256Value& digest : digests) {
      auto made = std::find_if(fed.begin(), fed.end(), [&](const auto& s) { return test::fake_sha256(*s) == digest; });
      out += (out.empty() ? "" : "|") + (made == fed.end() ? std::string("?") : **made);
    }
    return out;
  }

  engine_test::MemoryCacheFile& cache;
  std::unique_ptr<CacheReader> reader;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  ArrivingFile arriving{cancel};
  std::mutex mutex;
  std::vector<std::shared_ptr<std::string>> fed;  // each digest's bytes, in the order they were made
  std::unique_ptr<PrefixHasher> hasher;
  std::unique_ptr<ObservedCache> signed_cache;
};

std::span<const std::byte> bytes_of(const std::string& s, std::size_t from, std::size_t n) {
  return std::as_bytes(std::span(s.data() + from, n));
}

TEST(PrefixHasherTest, FollowsSegmentsThatArriveOutOfOrder) {
  // Chunks of four segments written in a shuffled order: the hash waits at every gap and reads each
  // byte once, in file order.
  const std::string package = package_of(1'000'003);
  MemoryCacheFile file;
  Hashed h(file);
  const std::uint64_t quarter = package.size() / 4;
  std::vector<std::unique_ptr<CacheWriter>> writers;
  std::vector<std::uint64_t> next, ends;
  for (int i = 0; i < 4; ++i) {
    writers.push_back(std::move(h.signed_cache->reopen(i * quarter).value()));
    next.push_back(i * quarter);
    ends.push_back(i == 3 ? package.size() : (i + 1) * quarter);
  }
  std::vector<int> order;
  for (int i = 0; i < 4; ++i)
    for (std::uint64_t at = next[i]; at < ends[i]; at += 70'000) order.push_back(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::reverse(order.begin(), order.begin() + 4);  // never the first segment first
  for (int i : order) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(70'000, ends[i] - next[i]));
    ASSERT_TRUE(writers[i]->write(bytes_of(package, next[i], n)));
    next[i] += n;
  }
  EXPECT_EQ(h.message(package.size()), message_of(package));
  EXPECT_EQ(h.fed.size(), 1u);
}

TEST(PrefixHasherTest, AFileNotWhollyWrittenIsRefused) {
  const std::string package = package_of(200'000);
  MemoryCacheFile file;
  Hashed h(file);
  auto writer = std::move(h.signed_cache->reopen(1000).value());
  ASSERT_TRUE(writer->write(bytes_of(package, 1000, package.size() - 1000)));
  EXPECT_EQ(h.message(package.size()), "finish: 下载缓存不完整");
}

// The engine itself writing through the signed cache against a scripted server.
struct EngineCase {
  explicit EngineCase(std::string content) : package(std::move(content)), hashed(file) { range_file.content = package; }

  Result<std::uint64_t> run(std::function<std::optional<engine_test::ScriptedReply>(const engine_test::RecordedRequest&, std::size_t)> tweak = {}) {
    agent = std::make_shared<engine_test::ScriptedAgent>(
        [rf = range_file, tweak](const engine_test::RecordedRequest& r, std::size_t number) {
          if (tweak)
            if (auto reply = tweak(r, number)) return *reply;
          return rf.reply(r);
        });
    DownloadSetup setup = t.make(agent);
    setup.min_piece_size = min_piece_size;
    return download_to_cache(setup, *hashed.signed_cache);
  }
  ~EngineCase() {
    if (agent) agent->close();
  }

  std::string package;
  std::optional<std::uint64_t> min_piece_size;  // the segments' ordered pieces: the last one first
  engine_test::RangeFile range_file;
  engine_test::TestEnv t;
  MemoryCacheFile file;
  Hashed hashed;
  std::shared_ptr<engine_test::ScriptedAgent> agent;
};

TEST(PrefixHasherTest, FollowsTheEngineOverEveryRoad) {
  // The first plain GET breaks halfway: with a validator the next attempt resumes (one hash all the
  // way), without one it starts over (a second hash, of the new bytes only). Signed pieces come
  // out right whenever the end shows them: last over one connection, first in ordered pieces.
  const struct {
    const char* what;
    std::uint64_t size;
    bool etag;
    bool break_first_body;
    std::uint64_t piece_size;  // signed pieces of this size; 0: the whole-package form
    bool ordered;
    std::size_t digests;       // the whole-package form's: how many were made
  } cases[] = {
      {"one connection", 300'000, true, false, 0, false, 1},
      {"four segments", 5'000'000, true, false, 0, false, 1},
      {"a resume", 300'000, true, true, 0, false, 1},
      {"a restart", 300'000, false, true, 0, false, 2},
      {"signed pieces over one connection", 1'800'000, true, false, kMib, false, 0},
      {"signed pieces of 2 MiB in ordered pieces of four segments", 9'000'000, true, false, 2 * kMib, true, 0},
      {"signed pieces, resumed", 1'900'000, true, true, kMib, false, 0},
      {"signed pieces, restarted", 1'900'000, false, true, kMib, false, 0},
  };
  for (const auto& c : cases) {
    const std::optional<PiecesPackage> pieces =
        c.piece_size ? std::optional<PiecesPackage>(PiecesPackage(c.size, c.piece_size)) : std::nullopt;
    EngineCase e(pieces ? pieces->bytes : package_of(c.size));
    if (c.ordered) e.min_piece_size = 4 * kMib;
    if (!c.etag) e.range_file.etag.clear();
    bool broken = false;
    Result<std::uint64_t> size = e.run([&](const engine_test::RecordedRequest& r,
                                           std::size_t) -> std::optional<engine_test::ScriptedReply> {
      if (!c.break_first_body || broken || r.range == "bytes=0-0" || r.range) return std::nullopt;
      broken = true;
      engine_test::ScriptedReply reply = e.range_file.reply(r);
      reply.body = {e.package.substr(0, e.package.size() / 2), IoErrorKind::ConnectionReset};
      return reply;
    });
    ASSERT_TRUE(size) << c.what << ": " << size.error().text();
    EXPECT_EQ(e.file.data(), e.package) << c.what;
    EXPECT_EQ(e.hashed.message(*size), pieces ? pieces->pieces() : message_of(e.package)) << c.what;
    if (!pieces) {
      EXPECT_EQ(e.hashed.fed.size(), c.digests) << c.what;
    }
    EXPECT_EQ(c.break_first_body, broken) << c.what;
  }
}

TEST(PrefixHasherTest, SignedPiecesAreHashedFromTheEndOnceItIsRead) {
  // The end read first, under the size an answer named, makes the hash take pieces from the start:
  // the whole message's digest takes nothing. An end read only at the finish has the file read
  // again in pieces. A restart forgets the pieces the old file's end showed.
  const PiecesPackage signed_pieces(2'500'000, kMib);
  const std::string whole = package_of(2'400'000);
  const struct {
    const char* what;
    bool end_first;
    bool size_named;
    bool restart_with_whole;  // then the whole-package form
  } cases[] = {
      {"the end first", true, true, false},
      {"the end last, its size named", false, true, false},
      {"the end last, no size named", false, false, false},
      {"the end first, then the file starts over", true, true, true},
  };
  for (const auto& c : cases) {
    MemoryCacheFile file;
    Hashed h(file);
    const std::string& package = signed_pieces.bytes;
    if (c.size_named) h.signed_cache->expect_size(package.size());
    std::uint64_t prefix_end = package.size();
    if (c.end_first) {
      prefix_end -= 100'000;
      auto end_writer = std::move(h.signed_cache->reopen(prefix_end).value());
      ASSERT_TRUE(end_writer->write(bytes_of(package, prefix_end, 100'000)));
    }
    auto writer = std::move(h.signed_cache->reopen(0).value());
    for (std::uint64_t at = 0; at < prefix_end; at += 70'000)
      ASSERT_TRUE(writer->write(bytes_of(package, at, std::min<std::uint64_t>(70'000, prefix_end - at))));
    if (c.restart_with_whole) {
      ASSERT_TRUE(h.signed_cache->reset());
      ASSERT_TRUE(h.signed_cache->write(bytes_of(whole, 0, whole.size())));
      EXPECT_EQ(h.message(whole.size()), message_of(whole)) << c.what;
      continue;
    }
    EXPECT_EQ(h.message(package.size()), signed_pieces.pieces()) << c.what;
    ASSERT_EQ(h.fed.size(), 1 + signed_pieces.layout.piece_count()) << c.what;
    if (c.end_first) {
      EXPECT_EQ(*h.fed.front(), "") << c.what;
    }
  }
}

TEST(PrefixHasherTest, AGenerationHandedOverIsNotHashedAgain) {
  // Four pieces of 1 MiB, the end first as in ordered pieces, the file's generation handed over
  // before the rest comes: the hash takes nothing more of it, and finish says so. Handed over for a
  // file that then starts over, the new file is hashed in pieces as ever.
  const struct {
    const char* what;
    bool restart_after_hand_over;
  } cases[] = {
      {"handed over", false},
      {"handed over for an older generation", true},
  };
  for (const auto& c : cases) {
    const PiecesPackage package(3'600'000, kMib);
    MemoryCacheFile file;
    Hashed h(file);
    const std::string& bytes = package.bytes;
    h.signed_cache->expect_size(bytes.size());
    const std::uint64_t prefix_end = bytes.size() - 100'000;
    ASSERT_TRUE(h.signed_cache->reopen(prefix_end).value()->write(bytes_of(bytes, prefix_end, 100'000)));
    h.hasher->hand_over(h.arriving.generation());
    if (c.restart_after_hand_over) {
      ASSERT_TRUE(h.signed_cache->reset());
      h.signed_cache->expect_size(bytes.size());
      ASSERT_TRUE(h.signed_cache->reopen(prefix_end).value()->write(bytes_of(bytes, prefix_end, 100'000)));
    }
    auto writer = std::move(h.signed_cache->reopen(0).value());
    for (std::uint64_t at = 0; at < prefix_end; at += 70'000)
      ASSERT_TRUE(writer->write(bytes_of(bytes, at, std::min<std::uint64_t>(70'000, prefix_end - at))));
    if (c.restart_after_hand_over) {
      EXPECT_EQ(h.message(bytes.size()), package.pieces()) << c.what;
      continue;
    }
    EXPECT_EQ(h.message(bytes.size()), "handed over") << c.what;
    // The whole message's first digest, fed nothing: no piece was hashed.
    ASSERT_EQ(h.fed.size(), 1u) << c.what;
    EXPECT_EQ(*h.fed.front(), "") << c.what;
  }
}

TEST(PrefixHasherTest, FinishStopsAtTheCancelFlag) {
  // A reader that never has the bytes: the finish must still end once the flag is set, before a
  // read (which would end it with the read's error instead), unless no digest could be made at all.
  const struct {
    const char* what;
    bool digest_made;
    const char* error;
  } cases[] = {
      {"a digest", true, "下载已取消"},
      {"no digest", false, "unused"},
  };
  for (const auto& c : cases) {
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(true);
    ArrivingFile arriving(cancel);
    arriving.attach([](std::uint64_t, std::span<std::byte>) -> Result<std::size_t> { return Error::os(5, "Access is denied."); });
    PrefixHasher hasher(arriving, [&c]() -> Result<std::unique_ptr<Sha256Digest>> {
      if (!c.digest_made) return Error("unused");
      return test::make_recording_digest();
    });
    ASSERT_TRUE(hasher.start());
    arriving.arrived(0, 500'000);
    Result<PrefixHasher::Prefix> prefix = hasher.finish(500'000);
    ASSERT_FALSE(prefix) << c.what;
    EXPECT_EQ(prefix.error().text(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace kavrel
