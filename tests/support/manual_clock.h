// A monotonic clock that moves only when the test moves it, and a wait between polls that lets
// the time pass on it at once, for the agent's UseMonotonicClock and UsePollWait: an interval
// passes exactly when the test says so, and no test sleeps for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/duration.h"
#include "sys/wait_or_cancel.h"

namespace ulvane::testing {

class ManualClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Safe to call from the agent's thread while the test moves the clock.
  TimePoint Now() const { return TimePoint(base::Duration(ticks_.load())); }
  void Advance(base::Duration by) { ticks_.fetch_add(by.count()); }

  // Ends as sys::WaitOrCancel would, without waiting: cancelled, or woken by a pending request,
  // or else after moving the clock on by `timeout`.
  sys::WaitEnd Wait(const base::Context& ctx, base::Wakeup* wakeup, base::Duration timeout) {
    if (ctx.cancelled()) return sys::WaitEnd::kCancelled;
    if (wakeup != nullptr && wakeup->Take()) return sys::WaitEnd::kWoken;
    Advance(timeout);
    return sys::WaitEnd::kTimePassed;
  }

 private:
  // Far from zero: the agent takes no time point for granted.
  std::atomic<int64_t> ticks_{base::Duration(std::chrono::hours(1000)).count()};
};

}  // namespace ulvane::testing
