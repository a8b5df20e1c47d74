#include "support/joined_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace kavrel {
namespace {

// The two kinds of code a refused start can carry: an errno value from the posix thread model,
// and a Windows code, which alone reads as "(os error N)".
TEST(JoinedThreadTest, AThreadTheSystemRefusesIsAnErrorAndItsBodyIsDestroyedUnrun) {
  const struct {
    const char* name;
    std::error_code code;
    std::optional<std::uint32_t> os_code;
  } cases[] = {
      {"errno", std::make_error_code(std::errc::resource_unavailable_try_again), std::nullopt},
      {"Windows code", std::error_code(8, std::system_category()), 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_shared<int>(0);
    bool ran = false;
    Result<JoinedThread> started = start_joined_thread([owned, &ran] { ran = true; },
                                                       [&](std::function<void()>) -> std::thread {
                                                         throw std::system_error(c.code);
                                                       });
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().os_code(), c.os_code);
    EXPECT_EQ(started.error().message(), c.code.message());
    EXPECT_FALSE(ran);
    EXPECT_EQ(owned.use_count(), 1);  // the body, and what it held, is gone
  }
}

TEST(JoinedThreadTest, WhatEscapesTheBodyIsTheInternalErrorOfTheJoin) {
  const struct {
    const char* name;
    std::function<void()> body;
    std::optional<std::string> escaped;
  } cases[] = {
      {"returns", [] {}, std::nullopt},
      {"std::exception", [] { throw std::runtime_error("磁盘已满"); }, "下载器内部错误: 磁盘已满"},
      {"anything else", [] { throw 42; }, "下载器内部错误: 未知异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread::id ran_on;
    Result<JoinedThread> started = start_joined_thread([&] {
      ran_on = std::this_thread::get_id();
      c.body();
    });
    ASSERT_TRUE(started.ok()) << started.error().text();
    const std::optional<Error> escaped = started->join();
    EXPECT_NE(ran_on, std::this_thread::get_id());
    ASSERT_EQ(escaped.has_value(), c.escaped.has_value());
    if (escaped) {
      EXPECT_EQ(escaped->text(), *c.escaped);
    }
    EXPECT_FALSE(started->join().has_value());  // given once
  }
}

// A thread assigned over a running one: the running one is joined first (a joinable std::thread
// overwritten ends the process). The first waits for the second to start.
TEST(JoinedThreadTest, AssigningOverARunningThreadJoinsItFirst) {
  std::atomic<bool> second_ran{false};
  std::atomic<bool> first_ended{false};
  Result<JoinedThread> first = start_joined_thread([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!second_ran.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    first_ended.store(true);
  });
  ASSERT_TRUE(first.ok());
  Result<JoinedThread> second = start_joined_thread([&] { second_ran.store(true); });
  ASSERT_TRUE(second.ok());
  *first = std::move(*second);
  EXPECT_TRUE(first_ended.load());
  EXPECT_TRUE(second_ran.load()) << "the first thread gave up waiting for the second";
  EXPECT_FALSE(first->join().has_value());
}

}  // namespace
}  // namespace kavrel
