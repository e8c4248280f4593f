#include "sys/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace ulvane::sys {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Runs `body` in a forked child, so a signal with its default effect ends only the child.
// Returns the child's wait status. The body reports failure through its exit code.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(StopSignalsTest, FirstSignalCancelsAndLaterOnesAreAbsorbed) {
  for (int sig : {SIGINT, SIGTERM}) {
    const int status = InChild([sig] {
      base::Context ctx;
      StopSignals stop(ctx);
      if (ctx.cancelled() || Readable(ctx.fd())) return 10;
      raise(sig);
      if (!ctx.cancelled() || !Readable(ctx.fd())) return 11;
      raise(SIGINT);
      raise(SIGTERM);
      raise(sig);
      return ctx.cancelled() ? 0 : 12;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " ended the process, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
  }
}

TEST(StopSignalsTest, SignalsEndTheProcessAgainAfterRemoval) {
  for (int sig : {SIGINT, SIGTERM}) {
    const int status = InChild([sig] {
      {
        base::Context ctx;
        StopSignals stop(ctx);
        raise(sig);
        if (!ctx.cancelled()) return 10;
      }
      raise(sig);
      return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << " status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

TEST(StopSignalsTest, RemovalRestoresAnIgnoredDisposition) {
  // A shell starts background jobs with SIGINT ignored; that must survive the agent's run.
  const int status = InChild([] {
    signal(SIGINT, SIG_IGN);
    {
      base::Context ctx;
      StopSignals stop(ctx);
      raise(SIGINT);
      if (!ctx.cancelled()) return 10;
    }
    raise(SIGINT);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StopSignalsTest, BlockedSignalsAreUnblockedWhileInstalledAndBlockedAgainAfter) {
  const int status = InChild([] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    raise(SIGTERM);  // pending, delivered as soon as it is unblocked
    {
      base::Context ctx;
      StopSignals stop(ctx);
      if (!ctx.cancelled()) return 10;
    }
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&mask, SIGTERM) != 1) return 11;
    raise(SIGTERM);  // stays pending under the restored mask
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 ? 0 : 12;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StopSignalsTest, SignalHandledOnAnotherThreadCancels) {
  const int status = InChild([] {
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
    return poll(&p, 1, 5000) == 1 && ctx.cancelled() ? 0 : 10;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ulvane::sys
