#include "sys/wait_or_cancel.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace ulvane::sys {

WaitEnd WaitOrCancel(const base::Context& ctx, base::Wakeup* wakeup, base::Duration timeout) {
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: setting the wall clock moves nothing
  const Clock::time_point now = Clock::now();
  // now + timeout must not overflow: a huge duration means "no deadline", a negative one "now".
  Clock::time_point deadline = now;
  if (timeout > base::Duration::zero()) {
    deadline = timeout < Clock::time_point::max() - now ? now + timeout : Clock::time_point::max();
  }
  for (;;) {
    if (ctx.cancelled()) return WaitEnd::kCancelled;
    if (wakeup != nullptr && wakeup->Take()) return WaitEnd::kWoken;
    const auto left = deadline - Clock::now();
    if (left <= base::Duration::zero()) return WaitEnd::kTimePassed;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
    pollfd fds[2] = {{ctx.fd(), POLLIN, 0}, {wakeup != nullptr ? wakeup->fd() : -1, POLLIN, 0}};
    const int n = ::ppoll(fds, 2, &ts, nullptr);
    if (n < 0 && errno != EINTR) {
      // ppoll only fails here on resource exhaustion; fall back to a plain sleep slice.
      const timespec slice{0, 100'000'000};
      ::nanosleep(&slice, nullptr);
    }
  }
}

}  // namespace ulvane::sys
