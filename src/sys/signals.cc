#include "sys/signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ulvane::sys {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

std::atomic<base::Context*> g_target{nullptr};
// Handlers that may still be using g_target; the destructor waits for them so that a signal
// delivered to another thread (libcurl's resolver) never touches a Context that is gone.
std::atomic<int> g_in_flight{0};

struct sigaction g_previous[std::size(kSignals)];
sigset_t g_previous_mask;

static_assert(std::atomic<base::Context*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int) {
  const int saved_errno = errno;
  g_in_flight.fetch_add(1);
  if (base::Context* ctx = g_target.load()) ctx->Cancel();
  g_in_flight.fetch_sub(1);
  errno = saved_errno;
}

// Failing here would leave the agent unstoppable or stoppable only by SIGKILL; sigaction and
// pthread_sigmask only fail for invalid arguments, so this is a programming error.
void Check(int rc, const char* what) {
  if (rc != 0) {
    std::perror(what);
    std::abort();
  }
}

}  // namespace

StopSignals::StopSignals(base::Context& ctx) {
  if (g_target.exchange(&ctx) != nullptr) {
    std::fputs("ulvane-backup-agent: stop signals installed twice\n", stderr);
    std::abort();
  }
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    Check(sigaction(kSignals[i], &action, &g_previous[i]), "sigaction");
  }
  // A parent may have started us with the signals blocked; then they would never arrive.
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : kSignals) sigaddset(&stop, sig);
  Check(pthread_sigmask(SIG_UNBLOCK, &stop, &g_previous_mask), "pthread_sigmask");
}

StopSignals::~StopSignals() {
  // The mask goes back first, while our handler still absorbs what arrives: re-blocking leaves
  // later signals pending, which is what the mask we found asked for.
  Check(pthread_sigmask(SIG_SETMASK, &g_previous_mask, nullptr), "pthread_sigmask");
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    Check(sigaction(kSignals[i], &g_previous[i], nullptr), "sigaction");
  }
  g_target.store(nullptr);
  while (g_in_flight.load() != 0) {
  }
}

}  // namespace ulvane::sys
