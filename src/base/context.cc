#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/interrupted.h"

namespace ulvane::base {
namespace {

int NewEventFd() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    // Without the descriptor no wait could ever be interrupted; there is no sane way on.
    std::perror("ulvane-backup-agent: eventfd");
    std::abort();
  }
  return fd;
}

// The calls here stay raw rather than go through sys: base is below sys, and Cancel() runs in a
// signal handler, where nothing may allocate an error value. They follow the same EINTR rule.

// Async-signal-safe. A full counter (never reached: it takes 2^64 - 2 calls) stays readable.
void Signal(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = RetryInterrupted([&] { return write(fd, &one, sizeof one); });
}

}  // namespace

Context::Context() : fd_(NewEventFd()) {}

Context::~Context() {
  close(fd_);
}

void Context::Cancel() noexcept {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  Signal(fd_);
}

Wakeup::Wakeup() : fd_(NewEventFd()) {}

Wakeup::~Wakeup() {
  close(fd_);
}

void Wakeup::Wake() noexcept {
  // The flag before the descriptor: while the flag is set the descriptor is or soon becomes
  // readable, so a wait watching it cannot miss the request.
  pending_.store(true, std::memory_order_release);
  Signal(fd_);
}

bool Wakeup::Take() noexcept {
  // Drained before the flag is read: a Wake() in between leaves both set for the next Take(),
  // never the flag alone, which no wait would notice.
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = RetryInterrupted([&] { return read(fd_, &count, sizeof count); });
  return pending_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace ulvane::base
