#include "sys/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <thread>

#include "support/run_in_child.h"

namespace ulvane::sys {
namespace {

using testing::ChildResult;
using testing::RunInChild;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Each case runs in a forked child, so a signal with its default effect ends only the child. The
// body returns "" when all went as expected, otherwise what went wrong.
void ExpectClean(const ChildResult& r, const std::string& what) {
  EXPECT_TRUE(r.exited) << what << ": ended by signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0) << what;
  EXPECT_EQ(r.output, "") << what;
}

TEST(AgentSignalsTest, FirstSignalCancelsAndLaterOnesAreAbsorbed) {
  for (int sig : {SIGINT, SIGTERM}) {
    const ChildResult r = RunInChild([sig]() -> std::string {
      base::Context ctx;
      AgentSignals signals(ctx, nullptr);
      if (ctx.cancelled() || Readable(ctx.fd())) return "cancelled before any signal";
      raise(sig);
      if (!ctx.cancelled() || !Readable(ctx.fd())) return "first signal did not cancel";
      raise(SIGINT);
      raise(SIGTERM);
      raise(sig);
      return ctx.cancelled() ? "" : "cancellation lost";
    });
    ExpectClean(r, "signal " + std::to_string(sig));
  }
}

// Each of the four ends a process by default; while installed none does, and only the stop
// signals cancel. In a dry run there is no wake-up: SIGHUP is absorbed.
TEST(AgentSignalsTest, SignalsEndTheProcessAgainAfterRemoval) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    const ChildResult r = RunInChild([sig]() -> std::string {
      signal(sig, SIG_DFL);  // whatever the test runner set up
      {
        base::Context ctx;
        AgentSignals signals(ctx, nullptr);
        raise(sig);
        const bool stop = sig == SIGINT || sig == SIGTERM;
        if (ctx.cancelled() != stop) return stop ? "not cancelled" : "cancelled";
      }
      raise(sig);
      return "survived the signal after removal";
    });
    EXPECT_FALSE(r.exited) << "signal " << sig << ": " << r.output;
    EXPECT_EQ(r.signal, sig);
  }
}

TEST(AgentSignalsTest, HangupRequestsAPollWithoutCancelling) {
  const ChildResult r = RunInChild([]() -> std::string {
    signal(SIGHUP, SIG_DFL);
    base::Context ctx;
    base::Wakeup wakeup;
    AgentSignals signals(ctx, &wakeup);
    if (Readable(wakeup.fd()) || wakeup.Take()) return "woken before any signal";
    raise(SIGHUP);
    if (!Readable(wakeup.fd())) return "descriptor not readable after SIGHUP";
    if (!wakeup.Take()) return "SIGHUP made no request";
    if (wakeup.Take()) return "request taken twice";
    raise(SIGHUP);  // not final, unlike a stop: a later one asks again
    raise(SIGHUP);
    if (!wakeup.Take() || wakeup.Take()) return "later SIGHUPs are not one request";
    if (ctx.cancelled() || Readable(ctx.fd())) return "SIGHUP cancelled";
    raise(SIGTERM);
    return ctx.cancelled() ? "" : "SIGTERM did not cancel";
  });
  ExpectClean(r, "SIGHUP");
}

TEST(AgentSignalsTest, BrokenPipeFailsTheWriteInsteadOfEndingTheProcess) {
  const ChildResult r = RunInChild([]() -> std::string {
    signal(SIGPIPE, SIG_DFL);
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    close(fds[0]);
    base::Context ctx;
    AgentSignals signals(ctx, nullptr);
    if (write(fds[1], "x", 1) != -1 || errno != EPIPE) return "write did not fail with EPIPE";
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) return "SIGPIPE left pending";
    return ctx.cancelled() ? "cancelled" : "";
  });
  ExpectClean(r, "SIGPIPE");
}

TEST(AgentSignalsTest, RemovalRestoresAnIgnoredDisposition) {
  // A shell starts background jobs with SIGINT ignored; that must survive the agent's run.
  const ChildResult r = RunInChild([]() -> std::string {
    signal(SIGINT, SIG_IGN);
    {
      base::Context ctx;
      AgentSignals signals(ctx, nullptr);
      raise(SIGINT);
      if (!ctx.cancelled()) return "not cancelled";
    }
    raise(SIGINT);
    return "";
  });
  ExpectClean(r, "ignored SIGINT");
}

TEST(AgentSignalsTest, BlockedSignalsAreUnblockedWhileInstalledAndBlockedAgainAfter) {
  for (int sig : {SIGTERM, SIGHUP}) {
    const ChildResult r = RunInChild([sig]() -> std::string {
      signal(sig, SIG_DFL);
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, sig);
      sigprocmask(SIG_BLOCK, &blocked, nullptr);
      raise(sig);  // pending, delivered as soon as it is unblocked
      {
        base::Context ctx;
        base::Wakeup wakeup;
        AgentSignals signals(ctx, &wakeup);
        if (!(sig == SIGTERM ? ctx.cancelled() : wakeup.Take())) {
          return "pending signal not delivered";
        }
      }
      sigset_t mask;
      sigprocmask(SIG_BLOCK, nullptr, &mask);
      if (sigismember(&mask, sig) != 1) return "mask not restored";
      raise(sig);  // stays pending under the restored mask
      sigset_t pending;
      sigpending(&pending);
      return sigismember(&pending, sig) == 1 ? "" : "signal not pending";
    });
    ExpectClean(r, "blocked signal " + std::to_string(sig));
  }
}

TEST(AgentSignalsTest, SignalHandledOnAnotherThreadCancels) {
  const ChildResult r = RunInChild([]() -> std::string {
    base::Context ctx;
    AgentSignals signals(ctx, nullptr);
    // Only the helper thread can take the signal: the main thread blocks it meanwhile.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    std::thread helper([] {
      sigset_t unblock;
      sigemptyset(&unblock);
      sigaddset(&unblock, SIGTERM);
      pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
      pthread_kill(pthread_self(), SIGTERM);
    });
    helper.join();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pollfd p{ctx.fd(), POLLIN, 0};
    return poll(&p, 1, 5000) == 1 && ctx.cancelled() ? "" : "not cancelled";
  });
  ExpectClean(r, "other thread");
}

}  // namespace
}  // namespace ulvane::sys
