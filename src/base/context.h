// Cancellation and wake-ups shared between a signal handler and the single thread of the agent.
#pragma once

#include <atomic>

namespace ulvane::base {

// A cancellation flag plus a file descriptor that becomes readable once the flag is set, so a
// blocking wait (poll, curl_multi_poll) can watch it next to its own descriptors. It owns one
// eventfd: the only kind of system call this unit makes, because Cancel() must be
// async-signal-safe.
class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Safe to call from a signal handler and from any thread; later calls do nothing more.
  void Cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Readable (POLLIN) once cancelled. Never read from it: it stays readable.
  int fd() const noexcept { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_;
};

// A request to act now that any number of Wake() calls make and one Take() consumes. Unlike a
// cancellation it is not final: it is pending until taken, and can be made again afterwards.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Safe to call from a signal handler and from any thread.
  void Wake() noexcept;
  // True when Wake() was called since the last Take(); the request is consumed then. Call from
  // one thread only.
  bool Take() noexcept;
  // Whether a request is pending, without taking it or touching the descriptor.
  bool pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  // Readable (POLLIN) while a request is pending. May also be readable after a Take() that a
  // concurrent Wake() overlapped; the flag decides, so a waiter calls Take() and waits on when
  // it returns false.
  int fd() const noexcept { return fd_; }

 private:
  std::atomic<bool> pending_{false};
  int fd_;
};

}  // namespace ulvane::base
