#include "sys/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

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

TEST(StopSignalsTest, FirstSignalCancelsAndLaterOnesAreAbsorbed) {
  for (int sig : {SIGINT, SIGTERM}) {
    const ChildResult r = RunInChild([sig]() -> std::string {
      base::Context ctx;
      StopSignals stop(ctx);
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

TEST(StopSignalsTest, SignalsEndTheProcessAgainAfterRemoval) {
  for (int sig : {SIGINT, SIGTERM}) {
    const ChildResult r = RunInChild([sig]() -> std::string {
      {
        base::Context ctx;
        StopSignals stop(ctx);
        raise(sig);
        if (!ctx.cancelled()) return "not cancelled";
      }
      raise(sig);
      return "survived the signal after removal";
    });
    EXPECT_FALSE(r.exited) << r.output;
    EXPECT_EQ(r.signal, sig);
  }
}

TEST(StopSignalsTest, RemovalRestoresAnIgnoredDisposition) {
  // A shell starts background jobs with SIGINT ignored; that must survive the agent's run.
  const ChildResult r = RunInChild([]() -> std::string {
    signal(SIGINT, SIG_IGN);
    {
      base::Context ctx;
      StopSignals stop(ctx);
      raise(SIGINT);
      if (!ctx.cancelled()) return "not cancelled";
    }
    raise(SIGINT);
    return "";
  });
  ExpectClean(r, "ignored SIGINT");
}

TEST(StopSignalsTest, BlockedSignalsAreUnblockedWhileInstalledAndBlockedAgainAfter) {
  const ChildResult r = RunInChild([]() -> std::string {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    raise(SIGTERM);  // pending, delivered as soon as it is unblocked
    {
      base::Context ctx;
      StopSignals stop(ctx);
      if (!ctx.cancelled()) return "pending signal not delivered";
    }
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&mask, SIGTERM) != 1) return "mask not restored";
    raise(SIGTERM);  // stays pending under the restored mask
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 ? "" : "signal not pending";
  });
  ExpectClean(r, "blocked SIGTERM");
}

TEST(StopSignalsTest, SignalHandledOnAnotherThreadCancels) {
  const ChildResult r = RunInChild([]() -> std::string {
    base::Context ctx;
    StopSignals stop(ctx);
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
