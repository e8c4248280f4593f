#include "sys/wait_or_cancel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace ulvane::sys {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitOrCancelTest, TellsTimePassedCancelledAndWokenApart) {
  {
    base::Context ctx;
    base::Wakeup wakeup;
    const auto start = Clock::now();
    EXPECT_EQ(WaitOrCancel(ctx, &wakeup, 50ms), WaitEnd::kTimePassed);
    EXPECT_GE(Clock::now() - start, 50ms);
  }
  {
    base::Context ctx;
    base::Wakeup wakeup;
    wakeup.Wake();
    wakeup.Wake();  // requests made before the wait come down to one
    EXPECT_EQ(WaitOrCancel(ctx, &wakeup, 1h), WaitEnd::kWoken);
    EXPECT_EQ(WaitOrCancel(ctx, &wakeup, 20ms), WaitEnd::kTimePassed) << "request not taken";
    wakeup.Wake();  // and a new one counts again
    EXPECT_EQ(WaitOrCancel(ctx, &wakeup, 1h), WaitEnd::kWoken);
  }
  {
    base::Context ctx;
    base::Wakeup wakeup;
    wakeup.Wake();
    ctx.Cancel();
    EXPECT_EQ(WaitOrCancel(ctx, &wakeup, 1h), WaitEnd::kCancelled);
    EXPECT_EQ(WaitOrCancel(ctx, nullptr, 1h), WaitEnd::kCancelled);
  }
  {
    base::Context ctx;
    EXPECT_EQ(WaitOrCancel(ctx, nullptr, 10ms), WaitEnd::kTimePassed);
  }
}

TEST(WaitOrCancelTest, WakeOrCancelFromAnotherThreadEndsALongWaitPromptly) {
  for (const bool cancel : {false, true}) {
    base::Context ctx;
    base::Wakeup wakeup;
    std::thread other([&] {
      std::this_thread::sleep_for(100ms);
      cancel ? ctx.Cancel() : wakeup.Wake();
    });
    const auto start = Clock::now();
    const WaitEnd end = WaitOrCancel(ctx, &wakeup, 1h);
    const auto took = Clock::now() - start;
    other.join();
    EXPECT_EQ(end, cancel ? WaitEnd::kCancelled : WaitEnd::kWoken);
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 5s);
  }
}

// A Take() that a Wake() overlaps leaves the descriptor readable with no request pending. The wait
// must read that count away and wait its time: left unread, every ppoll would return at once and
// the wait would spin until its deadline.
TEST(WaitOrCancelTest, AStaleCountOnTheDescriptorIsReadAwayWithoutEndingTheWait) {
  base::Context ctx;
  base::Wakeup wakeup;
  const uint64_t one = 1;
  ASSERT_EQ(write(wakeup.fd(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  const auto start = Clock::now();
  EXPECT_EQ(WaitOrCancel(ctx, &wakeup, 50ms), WaitEnd::kTimePassed);
  EXPECT_GE(Clock::now() - start, 50ms);
  pollfd fd{wakeup.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&fd, 1, 0), 0) << "the stale count is still there";
  // A real request after it still ends the next wait at once.
  wakeup.Wake();
  EXPECT_EQ(WaitOrCancel(ctx, &wakeup, 1h), WaitEnd::kWoken);
}

// Clock::now() + Duration::max() overflows a signed integer: undefined behaviour, which the
// sanitizer build reports. Whatever the duration, the wait lasts until something ends it.
TEST(WaitOrCancelTest, ExtremeTimeoutsNeitherOverflowNorEndTheWaitEarly) {
  base::Context ctx;
  base::Wakeup wakeup;
  std::thread other([&] {
    std::this_thread::sleep_for(200ms);
    wakeup.Wake();
  });
  const auto start = Clock::now();
  EXPECT_EQ(WaitOrCancel(ctx, &wakeup, base::Duration::max()), WaitEnd::kWoken);
  EXPECT_GE(Clock::now() - start, 150ms);
  other.join();

  for (const base::Duration d :
       {base::Duration::zero(), base::Duration(-1s), base::Duration::min()}) {
    EXPECT_EQ(WaitOrCancel(ctx, &wakeup, d), WaitEnd::kTimePassed) << d.count();
  }
}

}  // namespace
}  // namespace ulvane::sys
