#include "cli/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "support/sync_server.h"
#include "support/watched_log.h"

namespace ulvane::cli {
namespace {

// What --version prints: the version this build was configured with.
const std::string kVersionLine = std::string(agent::kVersion) + "\n";

using Env = std::map<std::string, std::string, std::less<>>;

config::EnvLookup Lookup(Env vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

std::string UsageText() {
  base::StringWriter w;
  Usage(w);
  return w.text();
}

struct Outcome {
  int code;
  std::string out, err;
};

Outcome RunEntry(const std::vector<std::string>& args, Env env) {
  base::StringWriter out, err;
  const int code = Run(args, Lookup(std::move(env)), out, err);
  return {code, out.text(), err.text()};
}

const Env kUsable = {{"ULVANE_BACKUP_SERVER", "https://ulvane.example"},
                     {"ULVANE_BACKUP_TOKEN", "token"}};

TEST(UsageTest, ExactText) {
  EXPECT_EQ(UsageText(),
            "ulvane-backup-agent \xe2\x80\x94 manage Borg repositories on behalf of an Ulvane "
            "server.\n"
            "\n"
            "Usage:\n"
            "  ulvane-backup-agent [flags]            run as a daemon, polling continuously\n"
            "  ulvane-backup-agent --dry-run          poll once, print what would change\n"
            "  ulvane-backup-agent --version          print the version\n"
            "\n"
            "Configuration comes from the environment (normally "
            "/etc/default/ulvane-backup-agent):\n"
            "  ULVANE_BACKUP_SERVER            base URL of the Ulvane server\n"
            "  ULVANE_BACKUP_TOKEN             per-host agent token\n"
            "  ULVANE_BACKUP_POLL_INTERVAL     time between polls (default 15s)\n"
            "  ULVANE_BACKUP_RESCAN_INTERVAL   time between full repository scans (default 10m)\n"
            "  ULVANE_BACKUP_TIMEOUT           HTTP timeout (default 30s)\n"
            "\n"
            "Flags:\n"
            "  --server, --token, --poll-interval, --dry-run, --version\n");
}

// Every way out of run before the agent is made: help, version, parse and validation errors.
TEST(RunTest, EarlyExits) {
  const std::string warning =
      "ulvane-backup-agent: ignoring unparseable interval \"abc\", using 30s\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    int code;
    std::string out, err;
  } cases[] = {
      {"help", {"--help"}, kUsable, 0, "", UsageText()},
      {"help without configuration", {"-h=x"}, {}, 0, "", UsageText()},
      {"help after a warning",
       {"-h"},
       {{"ULVANE_BACKUP_TIMEOUT", "abc"}},
       0,
       "",
       warning + UsageText()},
      {"version", {"--version"}, {}, 0, kVersionLine, ""},
      {"version after a warning",
       {"-version"},
       {{"ULVANE_BACKUP_TIMEOUT", "abc"}},
       0,
       kVersionLine,
       warning},
      {"version with help", {"--version", "--help"}, {}, 0, "", UsageText()},
      {"version=false validates",
       {"--version=false"},
       {},
       2,
       "",
       "ulvane-backup-agent: no server URL: set ULVANE_BACKUP_SERVER or pass --server\n"},
      {"unknown flag",
       {"--rescan-interval", "5m"},
       kUsable,
       2,
       "",
       "flag provided but not defined: -rescan-interval\n" + UsageText()},
      {"bare number for the poll interval",
       {"--poll-interval", "30"},
       kUsable,
       2,
       "",
       "invalid value \"30\" for flag -poll-interval: parse error\n" + UsageText()},
      // A word that ends the flags must not turn a dry run into the daemon.
      {"positional argument before --dry-run",
       {"check", "--dry-run"},
       kUsable,
       2,
       "",
       "unexpected argument \"check\"\n" + UsageText()},
      {"--dry-run after --",
       {"--", "--dry-run"},
       kUsable,
       2,
       "",
       "unexpected argument \"--dry-run\"\n" + UsageText()},
      {"parse error after a warning",
       {"--server"},
       {{"ULVANE_BACKUP_TIMEOUT", "abc"}},
       2,
       "",
       warning + "flag needs an argument: -server\n" + UsageText()},
      {"nothing configured",
       {},
       {},
       2,
       "",
       "ulvane-backup-agent: no server URL: set ULVANE_BACKUP_SERVER or pass --server\n"},
      {"no token",
       {},
       {{"ULVANE_BACKUP_SERVER", "https://x"}},
       2,
       "",
       "ulvane-backup-agent: no agent token: set ULVANE_BACKUP_TOKEN or pass --token\n"},
      {"env server of slashes only after the scheme",
       {},
       {{"ULVANE_BACKUP_SERVER", "http:///"}, {"ULVANE_BACKUP_TOKEN", "t"}},
       2,
       "",
       "ulvane-backup-agent: server \"http:\" must start with http:// or https://\n"},
      {"server in capitals",
       {"--server", "HTTPS://x"},
       kUsable,
       2,
       "",
       "ulvane-backup-agent: server \"HTTPS://x\" must start with http:// or https://\n"},
      {"zero poll interval",
       {"--poll-interval=0s"},
       kUsable,
       2,
       "",
       "ulvane-backup-agent: poll interval 0s must be positive\n"},
      {"negative poll interval",
       {"--poll-interval", "-1m"},
       kUsable,
       2,
       "",
       "ulvane-backup-agent: poll interval -1m0s must be positive\n"},
      {"flag overrides a bad env value",
       {"--server", "ftp://x", "--token", ""},
       kUsable,
       2,
       "",
       "ulvane-backup-agent: no agent token: set ULVANE_BACKUP_TOKEN or pass --token\n"},
  };
  for (const auto& c : cases) {
    const Outcome got = RunEntry(c.args, c.env);
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
  }
}

TEST(RunTest, DryRunSucceedsSilently) {
  testing::SyncServer server;
  const Outcome got = RunEntry({"--dry-run"}, {{"ULVANE_BACKUP_SERVER", server.url() + "///"},
                                               {"ULVANE_BACKUP_TOKEN", "token"}});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/api/backup/sync");
}

TEST(RunTest, DryRunFailureIsReportedWithExitCode1) {
  testing::SyncServer server;
  server.SetAnswers({{500, "oops"}});
  const Outcome got = RunEntry({"-dry-run=true"}, {{"ULVANE_BACKUP_SERVER", server.url()},
                                                   {"ULVANE_BACKUP_TOKEN", "token"}});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "ulvane-backup-agent: http 500\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

// The error line of a dry run carries the server's message: it stays one line, its control
// characters escaped.
TEST(RunTest, DryRunErrorLineCannotBeForged) {
  testing::SyncServer server;
  server.SetAnswers(
      {{500, R"({"error":"boom","message":"a\nulvane-backup-agent: forged\u001b]0;t\u0007"})"}});
  const Outcome got = RunEntry(
      {"--dry-run"}, {{"ULVANE_BACKUP_SERVER", server.url()}, {"ULVANE_BACKUP_TOKEN", "token"}});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, R"(ulvane-backup-agent: boom: a\nulvane-backup-agent: forged\x1b]0;t\a)"
                     "\n");
}

TEST(RunTest, FlagsOverrideTheEnvironment) {
  testing::SyncServer server;
  // The environment's server refuses connections: only the flag's one can answer.
  const Outcome got = RunEntry(
      {"--server", server.url() + "/", "--token=flag-token", "--dry-run"},
      {{"ULVANE_BACKUP_SERVER", "http://127.0.0.1:1"}, {"ULVANE_BACKUP_TOKEN", "env-token"}});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].authorization, "Bearer flag-token");
}

// Runs the entry in daemon mode until its first poll reached the server, then stops it the way
// the service manager does: SIGTERM to the process. Returns the exit code; `err` keeps the log.
int RunDaemonUntilFirstPoll(const std::vector<std::string>& args, const Env& env,
                            testing::SyncServer& server, testing::WatchedLog& err) {
  base::StringWriter out;
  auto done = std::async(std::launch::async, [&] { return Run(args, Lookup(env), out, err); });
  // Only a daemon writes the start line; a dry run would end on its own instead.
  const bool started = err.WaitFor("starting: ", std::chrono::seconds(10));
  const bool polled = started && server.WaitForRequests(1, 10);
  if (started && polled) {
    // The handler is in place from before the first poll until run returns.
    kill(getpid(), SIGTERM);
  }
  EXPECT_TRUE(started) << err.text();
  EXPECT_TRUE(polled);
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "run did not return after SIGTERM";
    std::abort();  // the daemon thread cannot be joined
  }
  EXPECT_EQ(out.text(), "");
  return done.get();
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n') + 1);
}

TEST(RunTest, DryRunFalseRunsTheDaemonWithTheServerFlagUnchanged) {
  testing::SyncServer server;
  testing::WatchedLog err;
  const int code = RunDaemonUntilFirstPoll(
      {"--dry-run=false", "--server", server.url() + "/", "--poll-interval", "1h"},
      {{"ULVANE_BACKUP_TOKEN", "0123456789abcdef"}, {"ULVANE_BACKUP_RESCAN_INTERVAL", "90"}},
      server, err);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(FirstLine(err.text()),
            "ulvane-backup-agent: starting: server=" + server.url() +
                "/ token=0123456789ab\u2026 poll=1h0m0s rescan=1m30s timeout=30s dry-run=false\n");
  EXPECT_EQ(server.requests()[0].path, "/api/backup/sync");
}

}  // namespace
}  // namespace ulvane::cli
