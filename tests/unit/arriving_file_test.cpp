#include "package/arriving_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "watchdog.h"

namespace kavrel {
namespace {

// A file of `content` behind an ArrivingFile; nothing has arrived yet.
struct Fixture {
  explicit Fixture(std::string c) : content(std::move(c)) {
    file.attach([this](std::uint64_t offset, std::span<std::byte> buffer) -> Result<std::size_t> {
      const std::size_t n = std::min<std::size_t>(buffer.size(), content.size() - offset);
      std::memcpy(buffer.data(), content.data() + offset, n);
      return n;
    });
  }

  // Reads `n` bytes at `offset` on a thread of its own while `download` runs here. A read that
  // nothing the download did ends is cancelled by a watchdog, and the test fails.
  Result<std::string> read_during(std::uint64_t offset, std::size_t n, const std::function<void()>& download) {
    Result<std::string> got = Error("not read");
    test::Watchdog watchdog([this] { cancel->store(true); });
    std::thread reader([&] {
      std::string out(n, '\0');
      Result<std::size_t> r = file.read_at(offset, std::as_writable_bytes(std::span(out)));
      got = r ? Result<std::string>(out.substr(0, *r)) : Result<std::string>(r.take_error());
    });
    download();
    reader.join();
    EXPECT_FALSE(watchdog.disarm()) << "the read still waited after what the download did";
    return got;
  }

  std::string content;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  ArrivingFile file{cancel};
};

TEST(ArrivingFileTest, AReadWaitsForItsBytesInWhateverOrderTheyCome) {
  Fixture f("0123456789");
  f.file.expect(10);
  ASSERT_EQ(f.file.wait_for_size().value(), 10u);
  Result<std::string> got = f.read_during(2, 6, [&] {
    f.file.arrived(6, 4);  // the tail first, as a transfer in pieces brings it
    f.file.arrived(0, 3);
    f.file.arrived(3, 3);
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "234567");
  // Past the size: fewer bytes, then none.
  std::string tail(8, '\0');
  EXPECT_EQ(f.file.read_at(7, std::as_writable_bytes(std::span(tail))).value(), 3u);
  EXPECT_EQ(f.file.read_at(10, std::as_writable_bytes(std::span(tail))).value(), 0u);
  f.file.end(true);
  EXPECT_TRUE(f.file.followed_to_the_end());
}

// Every way a download can end a read that waits, and what it makes of the reader's result.
TEST(ArrivingFileTest, AReadThatCannotBeAnsweredIsRefusedAndTheResultNoLongerCounts) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> download;
    std::string error;
  };
  const Case cases[] = {
      {"the download fails", [](Fixture& f) { f.file.end(false); }, "游戏包未下载完成"},
      {"the file starts over", [](Fixture& f) { f.file.emptied(); }, "游戏包已重新开始下载"},
      {"another size is named", [](Fixture& f) { f.file.expect(11); }, "游戏包已重新开始下载"},
      {"the window is closed", [](Fixture& f) { f.cancel->store(true); }, "下载已取消"},
      {"the reader is abandoned", [](Fixture& f) { f.file.abandon(); }, "已停止读取下载中的游戏包"},
      {"complete, yet the bytes never came", [](Fixture& f) { f.file.end(true); }, "游戏包未下载完成"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("0123456789");
    f.file.expect(10);
    ASSERT_TRUE(f.file.wait_for_size());
    f.file.arrived(0, 4);
    Result<std::string> got = f.read_during(2, 4, [&] { c.download(f); });
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    f.file.end(true);
    EXPECT_FALSE(f.file.followed_to_the_end()) << c.name;
  }
}

TEST(ArrivingFileTest, OnlyWhatWasReadAfterTheLastRestartCounts) {
  Fixture f("0123456789");
  // Emptied before the size was handed out: nothing read was stale.
  f.file.expect(10);
  f.file.arrived(0, 10);
  f.file.emptied();
  f.file.expect(10);
  ASSERT_TRUE(f.file.wait_for_size());
  f.file.arrived(0, 10);
  std::string all(10, '\0');
  ASSERT_TRUE(f.file.read_at(0, std::as_writable_bytes(std::span(all))));
  f.file.end(true);
  EXPECT_TRUE(f.file.followed_to_the_end());

  // Emptied after everything was read: what was read may be of another file.
  Fixture g("0123456789");
  g.file.expect(10);
  ASSERT_TRUE(g.file.wait_for_size());
  g.file.arrived(0, 10);
  ASSERT_TRUE(g.file.read_at(0, std::as_writable_bytes(std::span(all))));
  g.file.emptied();
  g.file.expect(10);
  g.file.arrived(0, 10);
  g.file.end(true);
  EXPECT_FALSE(g.file.followed_to_the_end());
}

// A gated file: the checker sees every byte as it arrives; the other readers only what passed.
TEST(ArrivingFileTest, AGatedReadIsAnsweredOnceItsBytesHavePassed) {
  Fixture f("0123456789");
  f.file.gate();
  f.file.expect(10);
  ASSERT_EQ(f.file.wait_for_size().value(), 10u);
  const std::uint64_t generation = f.file.generation();
  Result<std::string> got = f.read_during(2, 6, [&] {
    f.file.arrived(6, 4);
    f.file.arrived(0, 6);
    // The checker's side is not held back.
    Result<std::optional<ArrivingFile::Stretch>> prefix = f.file.wait_for_prefix({generation, 0}, 0, [] { return false; });
    ASSERT_TRUE(prefix && *prefix);
    EXPECT_EQ((*prefix)->end, 10u);
    f.file.pass(generation, 6, 4);
    f.file.pass(generation, 0, 6);
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "234567");
  f.file.end(true);
  EXPECT_TRUE(f.file.followed_to_the_end());
}

// What the other readers get of bytes that all arrived, by what passed; a read still waiting when
// the download ends complete is refused, as its bytes will never pass.
TEST(ArrivingFileTest, TheOtherReadersGetOnlyBytesThatPassed) {
  struct Case {
    const char* name;
    bool gated;
    std::function<void(Fixture&, std::uint64_t generation)> check;
    std::optional<std::string> read;  // the bytes at 2..8, or nothing when the read is refused
    bool whole_at_once;
  };
  const Case cases[] = {
      {"without a gate, whatever arrived", false, [](Fixture&, std::uint64_t) {}, "234567", false},
      {"nothing passed", true, [](Fixture&, std::uint64_t) {}, std::nullopt, false},
      {"the whole file passed at once", true, [](Fixture& f, std::uint64_t g) { f.file.pass(g, 0, 10); }, "234567", true},
      {"a part of the read passed", true, [](Fixture& f, std::uint64_t g) { f.file.pass(g, 0, 5); }, std::nullopt, false},
      {"pieces around the read passed", true,
       [](Fixture& f, std::uint64_t g) {
         f.file.pass(g, 5, 5);
         f.file.pass(g, 0, 5);
       },
       "234567", false},
      {"passed before the file started over", true,
       [](Fixture& f, std::uint64_t g) {
         f.file.pass(g, 0, 10);
         f.file.emptied();
         f.file.expect(10);
         f.file.arrived(0, 10);
       },
       std::nullopt, false},
      {"passed as of a generation before a restart", true,
       [](Fixture& f, std::uint64_t g) {
         f.file.emptied();
         f.file.expect(10);
         f.file.arrived(0, 10);
         f.file.pass(g, 0, 10);
       },
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("0123456789");
    if (c.gated) f.file.gate();
    f.file.expect(10);
    f.file.arrived(0, 10);
    c.check(f, f.file.generation());
    Result<std::string> got = f.read_during(2, 6, [&] { f.file.end(true); });
    if (c.read) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.read);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), "游戏包未下载完成");
    }
    EXPECT_EQ(f.file.passed_only_whole(), c.whole_at_once);
  }
}

TEST(ArrivingFileTest, ABodyWithoutALengthHasItsSizeAtTheEnd) {
  Fixture f("abc");
  Result<std::uint64_t> size = Error("not asked");
  test::Watchdog watchdog([&] { f.cancel->store(true); });
  std::thread reader([&] { size = f.file.wait_for_size(); });
  f.file.arrived(0, 3);
  f.file.end(true);
  reader.join();
  EXPECT_FALSE(watchdog.disarm()) << "the size was still awaited after the download ended";
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, 3u);
  EXPECT_TRUE(f.file.followed_to_the_end());
}

}  // namespace
}  // namespace kavrel
