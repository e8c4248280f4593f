#pragma once

#include <chrono>

#include "base/context.h"
#include "base/duration.h"

namespace ulvane::sys {

enum class WaitEnd {
  kTimePassed,
  kCancelled,  // wins over a wake-up that is pending at the same time
  kWoken,      // the wake-up request has been taken
};

// Waits until `timeout` has passed on the monotonic clock, `ctx` is cancelled or a request is
// taken from `wakeup` (which may be null: nothing wakes the wait then), whichever comes first.
// A request made before the call ends the wait at once. Any duration is fine: a timeout of zero
// or less only checks the other two, a huge one waits until one of them comes.
WaitEnd WaitOrCancel(const base::Context& ctx, base::Wakeup* wakeup, base::Duration timeout);

}  // namespace ulvane::sys
