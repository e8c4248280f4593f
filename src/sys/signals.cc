#include "sys/signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ulvane::sys {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

std::atomic<base::Context*> g_stop{nullptr};
std::atomic<base::Wakeup*> g_poll_now{nullptr};
// The guard's own marker: g_stop alone cannot tell, as a null wake-up is allowed.
std::atomic<bool> g_installed{false};
// Handlers that may still be using the targets; the destructor waits for them so that a signal
// delivered to another thread (libcurl's resolver) never touches an object that is gone.
std::atomic<int> g_in_flight{0};

struct sigaction g_previous[std::size(kSignals)];
sigset_t g_previous_mask;

static_assert(std::atomic<base::Context*>::is_always_lock_free);
static_assert(std::atomic<base::Wakeup*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnSignal(int sig) {
  const int saved_errno = errno;
  g_in_flight.fetch_add(1);
  if (sig == SIGHUP) {
    if (base::Wakeup* wakeup = g_poll_now.load()) wakeup->Wake();
  } else if (base::Context* ctx = g_stop.load()) {
    ctx->Cancel();
  }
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

AgentSignals::AgentSignals(base::Context& stop, base::Wakeup* poll_now) {
  if (g_installed.exchange(true)) {
    std::fputs("ulvane-backup-agent: signal handlers installed twice\n", stderr);
    std::abort();
  }
  g_stop.store(&stop);
  g_poll_now.store(poll_now);
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESTART;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    const bool ignored = kSignals[i] == SIGPIPE;
    Check(sigaction(kSignals[i], ignored ? &ignore : &action, &g_previous[i]), "sigaction");
  }
  // A parent may have started us with the signals blocked; then they would never arrive (and a
  // blocked SIGPIPE would stay pending rather than be discarded).
  sigset_t ours;
  sigemptyset(&ours);
  for (int sig : kSignals) sigaddset(&ours, sig);
  Check(pthread_sigmask(SIG_UNBLOCK, &ours, &g_previous_mask), "pthread_sigmask");
}

AgentSignals::~AgentSignals() {
  // The mask goes back first, while our handler still absorbs what arrives: re-blocking leaves
  // later signals pending, which is what the mask we found asked for.
  Check(pthread_sigmask(SIG_SETMASK, &g_previous_mask, nullptr), "pthread_sigmask");
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    Check(sigaction(kSignals[i], &g_previous[i], nullptr), "sigaction");
  }
  g_stop.store(nullptr);
  g_poll_now.store(nullptr);
  while (g_in_flight.load() != 0) {
  }
  g_installed.store(false);
}

}  // namespace ulvane::sys
