/*
 * Checks that StartSignal::wait returns true once raised and false once the shared cancel flag is
 * set, and that a raise wins when both came first.
 */
#include "support/start_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace kavrel {
namespace {

TEST(StartSignalTest, RaisedOrCancelledBeforeOrDuringTheWait) {
  struct Case {
    const char* name;
    bool raise_first, cancel_first, raise_later, cancel_later, want;
  } cases[] = {
      {"raised before", true, false, false, false, true},
      {"cancelled before", false, true, false, false, false},
      {"raised and cancelled: raised wins", true, true, false, false, true},
      {"raised by another thread", false, false, true, false, true},
      {"cancelled by another thread", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSignal signal;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    if (c.raise_first) signal.raise();
    if (c.cancel_first) cancel->store(true);
    // The thread may act before or during the wait, and either timing must give the same answer.
    // It captures the locals by reference, so it has to be joined before they go out of scope.
    std::thread other([&] {
      if (c.raise_later) signal.raise();
      if (c.cancel_later) cancel->store(true);
    });
    EXPECT_EQ(signal.wait(cancel), c.want);
    other.join();
  }
}

}  // namespace
}  // namespace kavrel
