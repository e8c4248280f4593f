// The one rule for a system call that a signal can interrupt. A handler installed without
// SA_RESTART (by a library, a test, a future change) makes a blocking call fail with EINTR
// although nothing went wrong: the call is made again, as often as that happens.
//
// It sits in base because base itself makes the calls that must stay raw there: the eventfd
// writes of Context::Cancel() run in a signal handler, where nothing may allocate an error.
// close(2) never goes through it: on Linux the descriptor is gone even when close reports EINTR,
// and a second close could hit a descriptor another thread has opened meanwhile.
#pragma once

#include <cerrno>

namespace ulvane::base {

// Calls `call` (a system call reporting failure as -1 with errno) until it does not fail with
// EINTR, and returns its last result; errno is the call's own then. Async-signal-safe.
template <class Call>
auto RetryInterrupted(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace ulvane::base
