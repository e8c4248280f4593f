#include "sys/wait_or_cancel.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace ulvane::sys {

bool WaitOrCancel(const base::Context& ctx, base::Duration timeout) {
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: setting the wall clock moves nothing
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (ctx.cancelled()) return true;
    const auto left = deadline - Clock::now();
    if (left <= base::Duration::zero()) return false;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
    pollfd pfd{ctx.fd(), POLLIN, 0};
    const int n = ::ppoll(&pfd, 1, &ts, nullptr);
    if (n < 0 && errno != EINTR) {
      // ppoll only fails here on resource exhaustion; fall back to a plain sleep slice.
      const timespec slice{0, 100'000'000};
      ::nanosleep(&slice, nullptr);
    }
  }
}

}  // namespace ulvane::sys
