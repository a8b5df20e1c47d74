#include "downloader/network/body_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pipe's clock in these tests: it moves only when a test moves it.
Clock::time_point test_now;
Clock::time_point read_test_clock() { return test_now; }

// A take that may not wait: its deadline is now.
BodyPipe::Take take_now(BodyPipe& pipe, std::size_t room = 1024) {
  std::vector<std::byte> out(room);
  return pipe.take(out, test_now);
}

TEST(BodyPipeTest, TheOldestByteWaitsForMoreNoLongerThanTheGatheringTime) {
  test_now = Clock::time_point{};
  BodyPipe pipe(read_test_clock);
  const std::vector<std::byte> byte(1);
  ASSERT_TRUE(pipe.put(byte));
  test_now += 15ms;
  ASSERT_TRUE(pipe.put(byte));  // more bytes do not make the first wait longer
  test_now += BodyPipe::kGather - 15ms - 1ms;
  EXPECT_EQ(take_now(pipe).what, BodyPipe::Taken::Timeout);
  test_now += 1ms;
  const BodyPipe::Take taken = take_now(pipe);
  EXPECT_EQ(taken.what, BodyPipe::Taken::Bytes);
  EXPECT_EQ(taken.count, 2u);

  // The next byte starts a gathering time of its own.
  ASSERT_TRUE(pipe.put(byte));
  test_now += BodyPipe::kGather - 1ms;
  EXPECT_EQ(take_now(pipe).what, BodyPipe::Taken::Timeout);
  test_now += 1ms;
  EXPECT_EQ(take_now(pipe).count, 1u);
}

TEST(BodyPipeTest, AChunkOrAFullBufferIsHandedOutAtOnce) {
  test_now = Clock::time_point{};
  BodyPipe pipe(read_test_clock);
  ASSERT_TRUE(pipe.put(std::vector<std::byte>(BodyPipe::kChunkSize)));
  EXPECT_EQ(take_now(pipe, 2 * BodyPipe::kChunkSize).count, BodyPipe::kChunkSize);
  ASSERT_TRUE(pipe.put(std::vector<std::byte>(10)));
  EXPECT_EQ(take_now(pipe, 4).count, 4u);
}

}  // namespace
}  // namespace kavrel
