/*
 * Checks how ZIP archives are opened and read: finding the end record, taking in the central
 * directory, decoding names, and inflating and checksumming each entry. The archives come from
 * build_zip in memory or from the fixture folder. open_zip wraps bytes as a file, read_entry
 * drains one entry, and outcome turns a whole archive into one string, so content and errors are
 * compared the same way. The damage tests patch fields of a sound archive at offsets taken from
 * its ZipLayout. Some faults refuse the archive on opening, while others show only when their
 * entry is read and leave the neighbours readable.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installer/zip_reader.h"
#include "zip_fixture.h"

namespace kavrel {
namespace {

using fixture::BuiltZip;
using fixture::FixtureEntry;
using fixture::FixtureOptions;
using fixture::build_zip;

// Hands the bytes over to an in-memory file, so callers that still need the archive pass a copy,
// as with z.bytes.
Result<ZipArchive> open_zip(std::vector<std::byte> bytes) { return ZipArchive::open(memory_file(std::move(bytes))); }

// Entry i's whole content read through `buffer_size`-byte reads, or "error: " and the error.
std::string read_entry(const ZipArchive& zip, std::size_t i, std::size_t buffer_size = 8192) {
  // Opening an entry can already fail, for example on an encrypted one, an unsupported method or a
  // bad local header. Such errors get the same "error: " prefix as those met while reading.
  auto reader = zip.open_entry(i);
  if (!reader) return "error: " + reader.error().text();
  std::string out;
  std::vector<std::byte> buffer(buffer_size);
  for (;;) {
    auto n = (*reader)->read(buffer);
    // Content gathered before the failure is dropped, so a test sees either the whole entry or the
    // error, never a part of one.
    if (!n) return "error: " + n.error().text();
    // Zero bytes is the only sign of the end. The loop has to go on until it comes, because the
    // CRC-32 failure is reported by the read after the last data.
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// What a reader makes of an archive: "open: error", or each entry as "name=content" (or its error).
std::string outcome(std::vector<std::byte> bytes) {
  auto zip = open_zip(std::move(bytes));
  // A refused archive has no entries to list, so the "open: " prefix tells this case from an
  // entry's "error: ".
  if (!zip) return "open: " + zip.error().text();
  std::string out;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    // The separator goes between entries only. An archive without entries therefore gives an empty
    // string, which is also a successful outcome.
    if (i) out += "; ";
    out += std::string(zip->entry(i).name) + "=" + read_entry(*zip, i);
  }
  return out;
}

// Text that deflate shrinks and text it cannot, both larger than the read blocks.
std::string mixed_content(std::size_t size) {
  // The seed is fixed, so a given size always gives the same bytes, and a shorter text is the
  // beginning of a longer one.
  std::string s;
  std::uint32_t x = 12345;
  while (s.size() < size) {
    // A linear congruential step, with unsigned wrap-around as its modulus. It avoids the standard
    // library's distributions, whose results may differ between implementations.
    x = x * 1103515245u + 12345u;
    // About one step in three adds the 33-byte line, which deflate finds again and again; the
    // others add one byte from the top bits, which is close to noise.
    if ((x >> 16) % 3 == 0) s += "compressible line of a game file\n";
    else s += static_cast<char>(x >> 24);
  }
  // The last step may overshoot by up to 32 bytes, so the text is cut to the exact size the tests
  // count on.
  s.resize(size);
  return s;
}

TEST(ZipReaderTest, ReadsStoredAndDeflateEntriesThroughAnyBufferSize) {
  const std::string big = mixed_content(700'000);
  // Both methods must give the same content through the same calls, although a stored entry is
  // copied and a deflated one is inflated.
  for (std::uint16_t method : {0, 8}) {
    const BuiltZip z = build_zip({{.name = "empty", .data = "", .method = method},
                                  {.name = "small.txt", .data = "hello", .method = method},
                                  {.name = "data/big.bin", .data = big, .method = method},
                                  {.name = "data/", .data = ""}});
    auto zip = open_zip(z.bytes);
    ASSERT_TRUE(zip) << zip.error().text();
    ASSERT_EQ(zip->size(), 4u);
    const ZipEntry& e = zip->entry(2);
    EXPECT_EQ(e.name, "data/big.bin");
    EXPECT_EQ(e.method, method);
    EXPECT_FALSE(e.encrypted);
    EXPECT_EQ(e.uncompressed_size, big.size());
    // deflate_raw gives the same bytes for the same input and level, so running it again yields
    // the size build_zip stored.
    EXPECT_EQ(e.compressed_size, method == 0 ? big.size() : fixture::deflate_raw(big).size());
    EXPECT_EQ(e.crc32, fixture::crc_of(big));
    EXPECT_EQ(e.local_header_offset, z.layout.local_headers[2]);
    EXPECT_FALSE(e.is_directory());
    EXPECT_TRUE(zip->entry(3).is_directory());
    // The sizes go from one byte per read, through 7, which does not divide the usual block sizes,
    // to 300,000, which needs at least three reads for the 700,000 bytes, and 2,000,000, which is
    // larger than the whole entry.
    for (std::size_t buffer : {1, 7, 8192, 300'000, 2'000'000}) {
      SCOPED_TRACE("method " + std::to_string(method) + ", buffer " + std::to_string(buffer));
      EXPECT_EQ(read_entry(*zip, 0, buffer), "");
      EXPECT_EQ(read_entry(*zip, 1, buffer), "hello");
      // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 700,000 bytes.
      EXPECT_TRUE(read_entry(*zip, 2, buffer) == big);
      EXPECT_EQ(read_entry(*zip, 3, buffer), "");
    }
  }
}

// Two readers of one archive must keep their own positions and inflate state, whether their reads
// alternate on one thread or run at the same time on two.
TEST(ZipReaderTest, EntriesOfOneArchiveAreReadSideBySide) {
  const std::string a = mixed_content(600'000), b = mixed_content(500'000) + "b";
  // One entry is deflated and the other stored, so both kinds of reader are open together. Without
  // the added "b", the second text would be just the first 500,000 bytes of the first.
  auto zip = open_zip(build_zip({{.name = "a", .data = a, .method = 8}, {.name = "b", .data = b, .method = 0}}).bytes);
  ASSERT_TRUE(zip);
  // Interleaved on one thread: no reader moves a position another one relies on.
  auto ra = zip->open_entry(0), rb = zip->open_entry(1);
  ASSERT_TRUE(ra && rb);
  std::string got_a, got_b;
  std::vector<std::byte> buffer(5000);
  // Goes on until a round in which neither reader gives anything. The reader that ends first is
  // read again in the later rounds and must keep answering 0.
  for (bool more = true; more;) {
    more = false;
    // The pairs hold pointers because the list copies its elements; the reads and appends still
    // reach the real readers and strings.
    for (auto [reader, out] : {std::pair{&*ra, &got_a}, std::pair{&*rb, &got_b}}) {
      auto n = (*reader)->read(buffer);
      ASSERT_TRUE(n) << n.error().text();
      out->append(reinterpret_cast<const char*>(buffer.data()), *n);
      more |= *n > 0;
    }
  }
  EXPECT_TRUE(got_a == a);
  EXPECT_TRUE(got_b == b);
  // And on threads of their own.
  std::string thread_a, thread_b;
  // Each thread opens its own reader and writes only its own string. What they share is the
  // archive, used through const calls.
  std::thread ta([&] { thread_a = read_entry(*zip, 0); }), tb([&] { thread_b = read_entry(*zip, 1); });
  // The strings may be looked at only after both joins; before that the threads may still be
  // writing them.
  ta.join();
  tb.join();
  EXPECT_TRUE(thread_a == a);
  EXPECT_TRUE(thread_b == b);
}

TEST(ZipReaderTest, ReadsACentralDirectoryLargerThanItsReadBlocks) {
  // Entries of some 60 KB each in the directory (an extra block of an unknown id): it is read in
  // several blocks, and entries lie across where one block ends.
  std::string filler = "\xAA\xBB";
  // The length of the extra block, low byte first: 60,000 is 0xEA60, so 0x60 and then 0xEA. It
  // must match the filler that follows, or the block would not fit the extra field.
  filler += static_cast<char>(60'000 & 0xFF);
  filler += static_cast<char>(60'000 >> 8);
  filler += std::string(60'000, 'x');
  std::vector<fixture::FixtureEntry> entries;
  std::string expected;
  for (int i = 0; i < 15; ++i) {
    const std::string name = "dir/file" + std::to_string(i) + ".txt";
    // Even entries are stored and odd ones deflated, so reading them back also shows that each
    // directory entry kept its own method and offset.
    entries.push_back({.name = name, .data = "content " + std::to_string(i), .method = static_cast<std::uint16_t>(i % 2 ? 8 : 0),
                       .central_extra = filler});
    expected += (i ? "; " : "") + name + "=content " + std::to_string(i);
  }
  const BuiltZip z = build_zip(entries);
  // Guards the premise of the test. An entry takes 46 bytes, its name and 60,004 bytes of extra
  // field; fifteen of them make about 901,000 bytes.
  ASSERT_GT(z.layout.central_size, 800'000u);
  EXPECT_EQ(outcome(z.bytes), expected);

  // The names are the archive's own: they stay with it when it is moved.
  auto zip = open_zip(z.bytes);
  ASSERT_TRUE(zip);
  // Moving the archive must leave the entries' names and the access to the file intact, which the
  // next two checks try on the last entry.
  const ZipArchive moved = std::move(*zip);
  EXPECT_EQ(moved.entry(14).name, "dir/file14.txt");
  EXPECT_EQ(read_entry(moved, 14), "content 14");

  // One more entry than the end record counts is found past the blocks read so far.
  BuiltZip more = z;
  // The count is kept twice in the end record, for this disk and for the whole archive. Both are
  // lowered to 14, since differing counts would be refused as a split archive instead.
  more.put16(more.layout.end + 8, 14);
  more.put16(more.layout.end + 10, 14);
  EXPECT_EQ(outcome(more.bytes), "open: Damaged ZIP archive: the central directory holds more than its entry count");
}

TEST(ZipReaderTest, FindsTheEndRecordBeforeAnyComment) {
  // A complete 22-byte end record of an archive without entries. As the tail of a comment it is
  // the first match for a search from the end of the file; taking it would give an empty outcome
  // instead of "a.txt=A".
  const std::string fake_end = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  // 65,535 is the longest comment its 16-bit length field can state, so the end record then lies
  // as far back as a valid archive allows.
  for (const std::string& comment : {std::string(), std::string("a comment"), std::string(65535, 'c'),
                                     "looks like an end record: " + fake_end, fake_end}) {
    SCOPED_TRACE(comment.size());
    EXPECT_EQ(outcome(build_zip({{.name = "a.txt", .data = "A", .method = 8}}, {.comment = comment}).bytes), "a.txt=A");
  }
  // Bytes after a complete archive: its end record is still found.
  BuiltZip z = build_zip({{.name = "a.txt", .data = "A"}});
  // The end record still states a comment of length 0, so it does not reach the end of the file.
  // The search must accept a record with bytes left over behind it.
  const auto junk = fixture::to_bytes("trailing bytes");
  z.bytes.insert(z.bytes.end(), junk.begin(), junk.end());
  EXPECT_EQ(outcome(z.bytes), "a.txt=A");
  // The search looks no further back than the longest comment allows.
  BuiltZip far = build_zip({{.name = "a.txt", .data = "A"}}, {.comment = std::string(65535, 'c')});
  // The end record now starts 22 + 65,535 + 100 = 65,657 bytes before the end of the file, 100
  // more than the longest comment can account for.
  far.bytes.resize(far.bytes.size() + 100, std::byte{'x'});
  EXPECT_EQ(outcome(far.bytes), "open: Not a ZIP archive: no end of central directory record");
  // An archive of nothing but an end record is valid: it opens with no entries.
  EXPECT_EQ(outcome(build_zip({}).bytes), "");
}

TEST(ZipReaderTest, ReadsZip64RecordsAndExtraFields) {
  const std::string big = mixed_content(100'000);
  struct Case {
    bool entry_zip64, end_zip64, descriptor;
  };
  // Entry fields and end record are saturated separately, because a writer may need ZIP64 for one
  // and not for the other. The last case adds a descriptor, whose sizes are then 8 bytes wide and
  // whose local ZIP64 field holds zeros.
  for (Case c : {Case{true, false, false}, Case{false, true, false}, Case{true, true, false}, Case{true, true, true}}) {
    SCOPED_TRACE(std::to_string(c.entry_zip64) + std::to_string(c.end_zip64) + std::to_string(c.descriptor));
    // The first entry gives the second a local header offset other than 0, so an offset that was
    // not taken from the ZIP64 field would be noticed.
    const BuiltZip z = build_zip({{.name = "first", .data = "1", .zip64 = c.entry_zip64},
                                  {.name = "big", .data = big, .method = 8, .descriptor = c.descriptor, .zip64 = c.entry_zip64}},
                                 {.zip64_end = c.end_zip64});
    auto zip = open_zip(z.bytes);
    ASSERT_TRUE(zip) << zip.error().text();
    ASSERT_EQ(zip->size(), 2u);
    EXPECT_EQ(zip->entry(1).uncompressed_size, big.size());
    // With entry_zip64 the 32-bit offset field is 0xFFFFFFFF, so the right value can come only
    // from the extra field.
    EXPECT_EQ(zip->entry(1).local_header_offset, z.layout.local_headers[1]);
    EXPECT_EQ(read_entry(*zip, 0), "1");
    EXPECT_TRUE(read_entry(*zip, 1) == big);
  }
}

TEST(ZipReaderTest, DecodesNamesAsCp437UnlessFlaggedUtf8) {
  struct Case {
    FixtureEntry entry;
    std::string expected;
  };
  const std::string unicode_path_for_raw = [] {
    // Info-ZIP's Unicode path field: version 1, CRC-32 of the stored name, the UTF-8 name.
    std::string body = std::string("\x01", 1);
    // The checksum ties the field to the stored name "\x81.txt". The same block on an entry named
    // "\x82.txt" fails the comparison, and that name is decoded as CP437.
    const std::uint32_t crc = fixture::crc_of("\x81.txt");
    for (int i = 0; i < 4; ++i) body += static_cast<char>(crc >> (8 * i));
    body += "\xE6\xB8\xB8.txt";
    // The id and the length are written low byte first. The body is 1 + 4 + 7 = 12 bytes, so the
    // high length byte is a plain 0; a body over 255 bytes would need it computed.
    return std::string("\x75\x70", 2) + static_cast<char>(body.size()) + std::string(1, '\0') + body;
  }();
  // The expected names are UTF-8 whatever the archive stored, since the reader converts names on
  // opening. CP437 gives every byte a character, so those names cannot be malformed the way
  // flagged ones can.
  const Case cases[] = {
      {{.name = "plain/ascii.txt"}, "plain/ascii.txt"},
      {{.name = "\x81\xE1\x80\x9E\xB0\xFF"}, "\xC3\xBC\xC3\x9F\xC3\x87\xE2\x82\xA7\xE2\x96\x91\xC2\xA0"},  // üßÇ₧░ nbsp
      {{.name = "\xE6\xB8\xB8\xE6\x88\x8F/\xC3\xBC.txt", .utf8 = true}, "游戏/ü.txt"},
      // Without bit 11 the same bytes are CP437.
      {{.name = "\xC3\xBC"}, "├╝"},
      {{.name = "\x81.txt", .central_extra = unicode_path_for_raw}, "游.txt"},
      // A Unicode path field written for another name is ignored.
      {{.name = "\x82.txt", .central_extra = unicode_path_for_raw}, "é.txt"},
  };
  for (const Case& c : cases) {
    auto zip = open_zip(build_zip({c.entry}).bytes);
    ASSERT_TRUE(zip) << zip.error().text();
    EXPECT_EQ(zip->entry(0).name, c.expected);
  }
  // A trailing backslash marks a folder just as a slash does.
  EXPECT_TRUE(open_zip(build_zip({{.name = "a\\b\\"}}).bytes)->entry(0).is_directory());

  // In order: a lead byte without its continuation, a byte UTF-8 never uses, an encoded surrogate
  // (U+D800), and a slash in an overlong two-byte form. One bad name refuses the whole archive,
  // and the entry number counts from 0.
  for (const std::string bad : {"\xC3", "a\xFF", "\xED\xA0\x80", "\xC0\xAF"}) {
    EXPECT_EQ(outcome(build_zip({{.name = "ok"}, {.name = bad, .utf8 = true}}).bytes),
              "open: ZIP entry name is not valid UTF-8 (entry 1)");
  }
  // The explicit length of 3 keeps the NUL; built from the literal alone, the string would end
  // after "a".
  EXPECT_EQ(outcome(build_zip({{.name = std::string("a\0b", 3)}}).bytes),
            "open: Damaged ZIP central directory: the name of entry 0 holds a NUL byte");
}

// With a descriptor the local header holds zeros for CRC and sizes, so the reader has to rely on
// the central directory. The descriptor's signature is optional, which makes it 16 or 12 bytes
// long here.
TEST(ZipReaderTest, DataDescriptorsWithAndWithoutSignature) {
  const std::string big = mixed_content(300'000);
  for (bool signature : {true, false}) {
    SCOPED_TRACE(signature);
    // A stored entry has no end mark in its data, so its length must come from the directory. The
    // empty deflated entry still has a few bytes of data, because deflate writes a final block
    // even for no input.
    const BuiltZip z = build_zip({{.name = "s", .data = "stored", .descriptor = true, .descriptor_signature = signature},
                                  {.name = "d", .data = big, .method = 8, .descriptor = true, .descriptor_signature = signature},
                                  {.name = "e", .data = "", .method = 8, .descriptor = true, .descriptor_signature = signature}});
    auto zip = open_zip(z.bytes);
    ASSERT_TRUE(zip) << zip.error().text();
    EXPECT_EQ(read_entry(*zip, 0), "stored");
    EXPECT_TRUE(read_entry(*zip, 1) == big);
    EXPECT_EQ(read_entry(*zip, 2), "");
  }
}

// An entry that cannot be read does not spoil the archive: it opens and lists all entries, and
// each refusal comes from the entry itself.
TEST(ZipReaderTest, RefusesEncryptedEntriesAndOtherMethods) {
  const BuiltZip z = build_zip({{.name = "secret", .data = "xxxxxxxxxxxxyy", .encrypted = true},
                                {.name = "secret-deflate", .data = "zz", .method = 8, .encrypted = true},
                                {.name = "aes", .data = "zz", .method = 99, .encrypted = true},
                                {.name = "bzip2", .data = "BZh", .method = 12},
                                {.name = "lzma", .data = "lz", .method = 14},
                                {.name = "aes-unflagged", .data = "zz", .method = 99},
                                {.name = "fine", .data = "ok"}});
  auto zip = open_zip(z.bytes);
  ASSERT_TRUE(zip) << zip.error().text();
  EXPECT_TRUE(zip->entry(0).encrypted);
  EXPECT_EQ(zip->entry(3).method, 12);
  // Encryption is reported ahead of the method: method 99 with the flag asks for a password, while
  // the same method without it is merely unsupported.
  EXPECT_EQ(outcome(z.bytes),
            "secret=error: Password required to decrypt file; "
            "secret-deflate=error: Password required to decrypt file; "
            "aes=error: Password required to decrypt file; "
            "bzip2=error: Compression method not supported; "
            "lzma=error: Compression method not supported; "
            "aes-unflagged=error: Compression method not supported; "
            "fine=ok");
}

TEST(ZipReaderTest, ChecksTheCrc32AtTheEnd) {
  const std::string big = mixed_content(50'000);
  for (std::uint16_t method : {0, 8}) {
    BuiltZip z = build_zip({{.name = "a", .data = big, .method = method}, {.name = "b", .data = "", .method = method}});
    // Flips one bit of the CRC in the central entry. The data and the local header stay right, so
    // the failure shows that the directory's value is the one checked.
    z.put32(z.layout.central_entries[0] + 16, fixture::crc_of(big) ^ 1);
    // The CRC-32 of no data is 0, so 1 is wrong for the empty entry.
    z.put32(z.layout.central_entries[1] + 16, 1);
    auto zip = open_zip(z.bytes);
    ASSERT_TRUE(zip);
    // The data comes out first; the last read fails.
    auto reader = zip->open_entry(0);
    ASSERT_TRUE(reader);
    std::vector<std::byte> buffer(big.size());
    std::size_t total = 0;
    // Starts as a success so that the loop can assign to it; afterwards it holds the read that
    // ended the loop, either an error or 0 bytes.
    Result<std::size_t> n = std::size_t{0};
    while ((n = (*reader)->read(buffer)) && *n > 0) total += *n;
    // All the content has been handed out before the check fails. A caller may therefore treat
    // what it got as verified only once a read has returned 0.
    EXPECT_EQ(total, big.size());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "CRC-32 check failed");
    // A failed reader stays failed.
    EXPECT_FALSE((*reader)->read(buffer));
    // For an empty entry the first read is also the last, so it must do the check and not just
    // report the end.
    EXPECT_EQ(read_entry(*zip, 1), "error: CRC-32 check failed");
  }
}

// A sound archive of two entries and one way to damage it.
struct Damage {
  const char* what;
  // Gets its own copy of the archive to patch. The lambdas that capture offsets by reference are
  // called within the test that made them.
  std::function<void(BuiltZip&)> damage;
  std::string expected;
};

TEST(ZipReaderTest, RefusesDamagedOrHostileArchives) {
  const std::string text = mixed_content(20'000);
  const std::vector<FixtureEntry> entries = {{.name = "first-entry.txt", .data = text, .method = 8},
                                             {.name = "second-entry.txt", .data = "second"}};
  const BuiltZip sound = build_zip(entries);
  // The undamaged archive must read well first; otherwise a refusal below could have a cause other
  // than its damage.
  ASSERT_EQ(outcome(sound.bytes), "first-entry.txt=" + text + "; second-entry.txt=second");
  // Central entry fields (APPNOTE 4.3.12) and local header fields (4.3.7), by offset.
  auto central = [](BuiltZip& z, std::size_t i, std::size_t field) { return z.layout.central_entries[i] + field; };
  auto local = [](BuiltZip& z, std::size_t i, std::size_t field) { return z.layout.local_headers[i] + field; };
  auto end = [](BuiltZip& z, std::size_t field) { return z.layout.end + field; };
  // Size of the first entry's data as stored. One more byte makes it reach into the second entry's
  // local header; ten fewer cut off the end of the deflate stream.
  const std::uint32_t deflated = static_cast<std::uint32_t>(fixture::deflate_raw(text).size());

  // The directory here is 46 + 15 plus 46 + 16 = 123 bytes. Three entries need at least 3 × 46 =
  // 138, so that count is refused before any entry is parsed. Where two fields state one fact,
  // both are patched so that the intended check is reached: the two counts, or both sizes of the
  // stored entry, which would otherwise be refused for differing.
  const Damage cases[] = {
      {"not a ZIP file", [](BuiltZip& z) { z.bytes = fixture::to_bytes("just some text, long enough to search"); },
       "open: Not a ZIP archive: no end of central directory record"},
      {"cut before its end record", [](BuiltZip& z) { z.bytes.resize(z.layout.end + 10); },
       "open: Not a ZIP archive: no end of central directory record"},
      {"several disks", [&](BuiltZip& z) { z.put16(end(z, 4), 1); },
       "open: ZIP archives split over several disks are not supported"},
      {"entry on another disk", [&](BuiltZip& z) { z.put16(central(z, 1, 34), 2); },
       "open: ZIP archives split over several disks are not supported"},
      {"central directory beyond the file", [&](BuiltZip& z) { z.put32(end(z, 16), 0x7FFFFFF0); },
       "open: Damaged ZIP archive: the central directory lies beyond the end of the file"},
      {"central directory size beyond the file", [&](BuiltZip& z) { z.put32(end(z, 12), 0xFFFFFFF0); },
       "open: Damaged ZIP archive: the central directory lies beyond the end of the file"},
      {"absurd entry count", [&](BuiltZip& z) { z.put16(end(z, 8), 60000), z.put16(end(z, 10), 60000); },
       "open: Damaged ZIP archive: 60000 entries cannot fit in a central directory of 123 bytes"},
      {"fewer entries than the directory holds", [&](BuiltZip& z) { z.put16(end(z, 8), 1), z.put16(end(z, 10), 1); },
       "open: Damaged ZIP archive: the central directory holds more than its entry count"},
      {"more entries than the directory holds", [&](BuiltZip& z) { z.put16(end(z, 8), 3), z.put16(end(z, 10), 3); },
       "open: Damaged ZIP archive: 3 entries cannot fit in a central directory of 123 bytes"},
      {"central entry running past the directory", [&](BuiltZip& z) { z.put16(central(z, 1, 28), 70); },
       "open: Damaged ZIP central directory: entry 1 is cut off"},
      {"central entry without signature", [&](BuiltZip& z) { z.put32(central(z, 1, 0), 0x12345678); },
       "open: Damaged ZIP central directory: entry 1 has no signature"},
      {"local header offset beyond the file", [&](BuiltZip& z) { z.put32(central(z, 1, 42), 0x10000000); },
       "open: Damaged ZIP archive: the data of second-entry.txt lies beyond the central directory"},
      {"compressed size beyond the file", [&](BuiltZip& z) { z.put32(central(z, 1, 20), 0xFFFFFF00); },
       "open: Damaged ZIP archive: the data of second-entry.txt lies beyond the central directory"},
      {"data running into the central directory", [&](BuiltZip& z) { z.put32(central(z, 1, 20), 7), z.put32(central(z, 1, 24), 7); },
       "open: Damaged ZIP archive: the data of second-entry.txt lies beyond the central directory"},
      {"two entries sharing one local header", [&](BuiltZip& z) { z.put32(central(z, 1, 42), 0); },
       "open: Damaged ZIP archive: the entries first-entry.txt and second-entry.txt overlap"},
      {"data running into the next entry", [&](BuiltZip& z) { z.put32(central(z, 0, 20), deflated + 1); },
       "open: Damaged ZIP archive: the entries first-entry.txt and second-entry.txt overlap"},
      {"local header without signature", [&](BuiltZip& z) { z.put32(local(z, 1, 0), 0); },
       "first-entry.txt=" + text + "; second-entry.txt=error: Damaged ZIP local header: second-entry.txt"},
      {"local method differs", [&](BuiltZip& z) { z.put16(local(z, 1, 8), 8); },
       "first-entry.txt=" + text + "; second-entry.txt=error: ZIP local header disagrees with the central directory: second-entry.txt"},
      {"local name length differs", [&](BuiltZip& z) { z.put16(local(z, 0, 26), 3); },
       "first-entry.txt=error: ZIP local header disagrees with the central directory: first-entry.txt; second-entry.txt=second"},
      {"local extra field pushes the data into the next entry", [&](BuiltZip& z) { z.put16(local(z, 0, 28), 200); },
       "first-entry.txt=error: Damaged ZIP archive: the data of first-entry.txt runs into what follows it; second-entry.txt=second"},
      {"local extra field pushes the data into the central directory", [&](BuiltZip& z) { z.put16(local(z, 1, 28), 0xFFFF); },
       "first-entry.txt=" + text + "; second-entry.txt=error: Damaged ZIP archive: the data of second-entry.txt runs into what follows it"},
      {"stored sizes differ", [&](BuiltZip& z) { z.put32(central(z, 1, 24), 5); },
       "first-entry.txt=" + text + "; second-entry.txt=error: Damaged ZIP archive: the stored entry second-entry.txt has differing compressed and uncompressed sizes"},
      {"inflates beyond its declared size", [&](BuiltZip& z) { z.put32(central(z, 0, 24), 19'999); },
       "first-entry.txt=error: ZIP entry inflates beyond its declared size; second-entry.txt=second"},
      {"inflates to less than its declared size", [&](BuiltZip& z) { z.put32(central(z, 0, 24), 20'001); },
       "first-entry.txt=error: ZIP entry inflates to less than its declared size; second-entry.txt=second"},
      {"inflates to nothing where much was declared", [&](BuiltZip& z) { z.put32(central(z, 0, 24), 0x7FFFFFFF); },
       "first-entry.txt=error: ZIP entry inflates to less than its declared size; second-entry.txt=second"},
      {"deflate data cut short", [&](BuiltZip& z) { z.put32(central(z, 0, 20), deflated - 10); },
       "first-entry.txt=error: Deflate data ends early; second-entry.txt=second"},
      {"saturated count without ZIP64 locator", [&](BuiltZip& z) { z.put16(end(z, 10), 0xFFFF); },
       "open: Damaged ZIP archive: the ZIP64 end of central directory locator is missing"},
      {"saturated size without ZIP64 extra field", [&](BuiltZip& z) { z.put32(central(z, 1, 20), 0xFFFFFFFF); },
       "open: Damaged ZIP64 extra field (entry 1)"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that damage does not add up from one to the next.
    BuiltZip z = sound;
    c.damage(z);
    const std::string got = outcome(z.bytes);
    EXPECT_EQ(got.substr(0, 300), c.expected.substr(0, 300));
  }
}

TEST(ZipReaderTest, RefusesDamagedDeflateAndZip64Records) {
  const std::string text = mixed_content(20'000);
  std::string corrupt = fixture::deflate_raw(text);
  // The lowest three bits of a deflate stream are the last-block flag and the two-bit block type;
  // 0xFF sets them all.
  corrupt[0] = '\xFF';  // block type 3: reserved
  // raw_data replaces only the stored bytes. The CRC and the uncompressed size still describe the
  // original text, so the block type is what the reader trips over.
  EXPECT_EQ(outcome(build_zip({{.name = "c", .data = text, .method = 8, .raw_data = corrupt}}).bytes),
            "c=error: Damaged deflate data: invalid block type");
  // Even empty content needs a final block in deflate, so no data at all is a stream cut short and
  // not an empty entry.
  EXPECT_EQ(outcome(build_zip({{.name = "z", .data = "", .method = 8, .raw_data = ""}}).bytes),
            "z=error: Deflate data ends early");

  BuiltZip z = build_zip({{.name = "a", .data = "A", .zip64 = true}}, {.zip64_end = true});
  ASSERT_EQ(outcome(z.bytes), "a=A");
  const std::string bad_record = "open: Damaged ZIP64 end of central directory record";
  // The single central entry is 46 + 1 + 28 = 75 bytes: fixed part, name and ZIP64 block. Its
  // offset field lies behind the block's 4-byte header and two 8-byte sizes. The offset ~0ull - 10
  // is chosen to wrap: adding a 30-byte local header gives 19, which a check by plain addition
  // would accept. A narrow count of 2 is not saturated, so it has to agree with the ZIP64 record's
  // 1.
  const Damage cases[] = {
      {"record offset beyond the locator", [](BuiltZip& b) { b.put64(b.layout.zip64_locator + 8, b.layout.zip64_locator); }, bad_record},
      {"record without signature", [](BuiltZip& b) { b.put32(b.layout.zip64_end, 0); }, bad_record},
      {"record size past the locator", [](BuiltZip& b) { b.put64(b.layout.zip64_end + 4, 1000); }, bad_record},
      {"record count disagrees", [](BuiltZip& b) { b.put64(b.layout.zip64_end + 32, 2); },
       "open: ZIP archives split over several disks are not supported"},
      {"absurd 64-bit count", [](BuiltZip& b) { b.put64(b.layout.zip64_end + 24, 1ull << 40), b.put64(b.layout.zip64_end + 32, 1ull << 40); },
       "open: Damaged ZIP archive: 1099511627776 entries cannot fit in a central directory of 75 bytes"},
      {"end record count disagrees with the ZIP64 record", [](BuiltZip& b) { b.put16(b.layout.end + 8, 2), b.put16(b.layout.end + 10, 2); },
       "open: Damaged ZIP archive: the end of central directory record disagrees with the ZIP64 record"},
      {"64-bit directory offset beyond the file", [](BuiltZip& b) { b.put64(b.layout.zip64_end + 48, 1ull << 62); },
       "open: Damaged ZIP archive: the central directory lies beyond the end of the file"},
      {"64-bit local header offset beyond the file", [](BuiltZip& b) { b.put64(b.layout.central_entries[0] + 46 + 1 + 4 + 16, ~0ull - 10); },
       "open: Damaged ZIP archive: the data of a lies beyond the central directory"},
      {"ZIP64 extra field too short", [](BuiltZip& b) { b.put16(b.layout.central_entries[0] + 46 + 1 + 2, 16); },
       "open: Damaged ZIP64 extra field (entry 0)"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    BuiltZip b = z;
    c.damage(b);
    EXPECT_EQ(outcome(b.bytes), c.expected);
  }
}

// A huge file of zeros with a small archive tail: the central directory cap is met without the
// memory to hold such a file.
class SparseFile final : public RandomAccessFile {
 public:
  // The tail must not be longer than the size, because the start of the tail is found by an
  // unsigned subtraction.
  SparseFile(std::uint64_t size, std::vector<std::byte> tail) : size_(size), tail_(std::move(tail)) {}
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const override {
    // A read at or past the end gives 0 bytes, and one across it is shortened. Testing the offset
    // first keeps size_ - offset from wrapping, and the minimum is taken in 64 bits before it is
    // narrowed.
    const std::size_t n = offset >= size_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    const std::uint64_t tail_start = size_ - tail_.size();
    // Each byte is worked out from its position, so a read may start in the zeros and end in the
    // tail, and no memory is needed for the zeros.
    for (std::size_t i = 0; i < n; ++i)
      buffer[i] = offset + i >= tail_start ? tail_[offset + i - tail_start] : std::byte{0};
    return n;
  }

 private:
  // The size the file claims; only the tail takes up memory.
  std::uint64_t size_;
  std::vector<std::byte> tail_;
};

TEST(ZipReaderTest, CapsTheCentralDirectory) {
  // One byte over the limit, the smallest size that must be refused: 67,108,864 + 1.
  const std::uint64_t cd_size = kMaxCentralDirectorySize + 1;
  BuiltZip z = build_zip({});
  z.put32(z.layout.end + 12, static_cast<std::uint32_t>(cd_size));
  z.put32(z.layout.end + 16, 0);
  // The claimed directory fills the file from offset 0 up to the 22-byte end record. The size and
  // offset thus fit the file, and the cap is what refuses it.
  auto zip = ZipArchive::open(std::make_shared<SparseFile>(cd_size + 22, z.bytes));
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().text(), "ZIP central directory too large: 67108865 bytes");
}

// Archives made by Info-ZIP and by Python's zipfile (tests/fixtures/zip).
std::vector<std::byte> fixture_file(const std::string& name) {
  // KAVREL_SOURCE_DIR is a string macro, so the fixtures are found whatever directory the test
  // runs in.
  const std::string path = std::string(KAVREL_SOURCE_DIR) + "/tests/fixtures/zip/" + name;
  std::vector<std::byte> bytes;
  // A file that cannot be opened yields no bytes, and the test then fails at its check that the
  // archive opened. Binary mode keeps Windows from altering line ends.
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
      bytes.insert(bytes.end(), reinterpret_cast<std::byte*>(buffer), reinterpret_cast<std::byte*>(buffer) + n);
    std::fclose(f);
  }
  return bytes;
}

TEST(ZipReaderTest, ReadsArchivesOfOtherWriters) {
  struct Case {
    const char* file;
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint16_t> methods;
  };
  // names, sizes and methods run in parallel, one element per entry in directory order. The sizes
  // are those of the content after reading, so 0 stands for folders and empty files alike.
  const Case cases[] = {
      {"infozip.zip", {"dir/", "dir/text.txt", "dir/b64.txt", "empty.txt"}, {0, 20, 4053, 0}, {0, 0, 8, 0}},
      {"infozip-piped.zip", {"dir/text.txt", "dir/b64.txt"}, {20, 4053}, {8, 8}},
      {"infozip-stdin.zip", {"-"}, {14}, {0}},
      {"python-zip64-streamed.zip", {"游戏/说明.txt", "bin/", "bin/game.dat"}, {700, 0, 1024}, {8, 0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto zip = open_zip(fixture_file(c.file));
    ASSERT_TRUE(zip) << zip.error().text();
    ASSERT_EQ(zip->size(), c.names.size());
    for (std::size_t i = 0; i < zip->size(); ++i) {
      EXPECT_EQ(zip->entry(i).name, c.names[i]);
      EXPECT_EQ(zip->entry(i).method, c.methods[i]);
      const std::string data = read_entry(*zip, i);
      // A failed read returns its error text, which shows up here as a wrong size; the first 200
      // characters are printed so that the cause can be seen.
      EXPECT_EQ(data.size(), c.sizes[i]) << data.substr(0, 200);
    }
  }
  auto zip = open_zip(fixture_file("infozip.zip"));
  ASSERT_TRUE(zip);
  EXPECT_EQ(read_entry(*zip, 1), "hello from info-zip\n");
  auto stdin_zip = open_zip(fixture_file("infozip-stdin.zip"));
  ASSERT_TRUE(stdin_zip);
  EXPECT_EQ(read_entry(*stdin_zip, 0), "streamed data\n");
  auto py = open_zip(fixture_file("python-zip64-streamed.zip"));
  ASSERT_TRUE(py);
  std::string expected;
  // Each line is 14 bytes in UTF-8 (the two Chinese characters take 3 each), so 50 lines make the
  // 700 bytes listed above.
  for (int i = 0; i < 50; ++i) expected += "Kavrel 测试\n";
  EXPECT_EQ(read_entry(*py, 0), expected);
}

// A repair fetches only the records of the entries it needs: each record, with the central
// directory, must be all that reading its entry takes, whatever lies around it.
TEST(ZipReaderTest, AnEntrysRecordIsAllThatReadingItTakes) {
  const std::string big = mixed_content(300'000);
  // Covers data of both methods, with no descriptor, with a signed one and with an unsigned one,
  // so the record's end must take in whatever follows the data.
  const BuiltZip z = build_zip({{.name = "stored", .data = "stored data"},
                                {.name = "deflated", .data = big, .method = 8},
                                {.name = "described", .data = big, .method = 8, .descriptor = true},
                                {.name = "last", .data = "last", .descriptor = true, .descriptor_signature = false}});
  auto whole = open_zip(z.bytes);
  ASSERT_TRUE(whole) << whole.error().text();
  for (std::size_t i = 0; i < whole->size(); ++i) {
    SCOPED_TRACE(i);
    const ByteRange record = whole->record(i);
    EXPECT_EQ(record.start, z.layout.local_headers[i]);
    // A record runs up to the next local header, or to the central directory for the last entry,
    // so a descriptor belongs to the record before it.
    EXPECT_EQ(record.end, i + 1 < whole->size() ? z.layout.local_headers[i + 1] : z.layout.central_directory);
    // Everything but the record and the directory onwards wiped.
    std::vector<std::byte> alone(z.bytes.size(), std::byte{0x5A});
    // The record keeps its place in the file, because the directory's offsets count from the start
    // of the archive.
    std::copy(z.bytes.begin() + static_cast<std::ptrdiff_t>(record.start),
              z.bytes.begin() + static_cast<std::ptrdiff_t>(record.end), alone.begin() + static_cast<std::ptrdiff_t>(record.start));
    std::copy(z.bytes.begin() + static_cast<std::ptrdiff_t>(z.layout.central_directory), z.bytes.end(),
              alone.begin() + static_cast<std::ptrdiff_t>(z.layout.central_directory));
    // Opening must succeed although the other entries' local headers are overwritten, so it may
    // not depend on them; they matter only when their own entry is read.
    auto zip = open_zip(std::move(alone));
    ASSERT_TRUE(zip) << zip.error().text();
    EXPECT_TRUE(read_entry(*zip, i) == read_entry(*whole, i));
  }
}

}  // namespace
}  // namespace kavrel
