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
  // Take() reads the descriptor, a system call that mostly finds nothing: it is made only when a
  // request is pending or the last ppoll saw the descriptor readable. A stale count, left by a
  // Take() that a Wake() overlapped, is read then too, or every later ppoll would return at once.
  bool readable = false;
  for (;;) {
    if (ctx.cancelled()) return WaitEnd::kCancelled;
    if (wakeup != nullptr && (readable || wakeup->pending()) && wakeup->Take()) {
      return WaitEnd::kWoken;
    }
    const auto left = deadline - Clock::now();
    if (left <= base::Duration::zero()) return WaitEnd::kTimePassed;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
    pollfd fds[2] = {{ctx.fd(), POLLIN, 0}, {wakeup != nullptr ? wakeup->fd() : -1, POLLIN, 0}};
    const int n = ::ppoll(fds, 2, &ts, nullptr);
    readable = n > 0 && (fds[1].revents & POLLIN) != 0;
    if (n < 0 && errno != EINTR) {
      // ppoll only fails here on resource exhaustion; fall back to a plain sleep slice.
      const timespec slice{0, 100'000'000};
      ::nanosleep(&slice, nullptr);
    }
  }
}

}  // namespace ulvane::sys
