#pragma once

#include <chrono>

#include "base/context.h"
#include "base/duration.h"

namespace ulvane::sys {

// Waits until `timeout` has passed on the monotonic clock or `ctx` is cancelled, whichever comes
// first. Returns true when the wait ended because of the cancellation.
bool WaitOrCancel(const base::Context& ctx, base::Duration timeout);

}  // namespace ulvane::sys
