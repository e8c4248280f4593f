#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ulvane::base {

Context::Context() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    // Without the descriptor no wait could ever be interrupted; there is no sane way on.
    std::perror("ulvane-backup-agent: eventfd");
    std::abort();
  }
}

Context::~Context() { close(fd_); }

void Context::Cancel() noexcept {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

}  // namespace ulvane::base
