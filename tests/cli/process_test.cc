// The real binary, started as the service manager would: environment, arguments, signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>  // the W* status macros
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "apply/key_fingerprint.h"
#include "cli/run.h"
#include "support/answer_gate.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"

namespace ulvane::cli {
namespace {

// What --version prints: the version this build was configured with.
const std::string kVersionLine = std::string(agent::kVersion) + "\n";

using Clock = std::chrono::steady_clock;

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// "<device>:<inode>" of the file open on `fd`, as systemd puts it in JOURNAL_STREAM.
std::string StreamIdentity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) ADD_FAILURE() << "fstat";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A child process running the agent binary with exactly the given environment, its standard
// output and error read through pipes (or its standard error a pipe already closed at the
// other end). It starts with every signal at its default effect and none blocked, as from a
// service manager, whatever the test runner set up for itself. JOURNAL_STREAM may name one of
// the pipes, as systemd names the journal's stream that it connects.
class Agent {
 public:
  enum class Stderr { kRead, kClosed };
  enum class Journal { kNoJournal, kJournalOnStderr, kJournalOnStdout };
  Agent(const std::vector<std::string>& args, const std::vector<std::string>& env,
        Stderr stderr_mode = Stderr::kRead, Journal journal = Journal::kNoJournal) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> argv_strings = {ULVANE_AGENT_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = env;
    if (journal != Journal::kNoJournal) {
      env_strings.push_back("JOURNAL_STREAM=" +
                            StreamIdentity(journal == Journal::kJournalOnStderr ? err[1] : out[1]));
    }
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (stderr_mode == Stderr::kClosed) {
      close(err_fd_);
      err_fd_ = -1;
    }
  }

  ~Agent() {
    if (!reaped_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap(pid_);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Reads output until standard error contains `needle` or `limit` passes.
  bool WaitForStderr(std::string_view needle, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (err_.find(needle) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  void Signal(int sig) { kill(pid_, sig); }

  // Reads both streams to their end and reaps the child. Returns the exit code, or -1 when the
  // child did not exit normally within `limit` (it is killed then).
  int Wait(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (!ReadSome(deadline)) {
        ADD_FAILURE() << "the agent did not end in time; stderr so far: " << err_;
        return -1;
      }
    }
    const int status = Reap(pid_);
    reaped_ = true;
    if (!WIFEXITED(status)) {
      ADD_FAILURE() << "the agent ended abnormally, status " << status;
      return -1;
    }
    return WEXITSTATUS(status);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One round of reading; false at the deadline or when both streams are closed.
  bool ReadSome(Clock::time_point deadline) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return false;
    if (poll(fds, 2, static_cast<int>(left)) <= 0) return false;
    Drain(out_fd_, out_, fds[0].revents);
    Drain(err_fd_, err_, fds[1].revents);
    return true;
  }

  static void Drain(int& fd, std::string& into, short revents) {
    if (fd < 0 || revents == 0) return;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

std::string UsageText() {
  base::StringWriter w;
  Usage(w);
  return w.text();
}

TEST(ProcessTest, ExitsBeforeTheAgentStarts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--version"}, {}, 0, kVersionLine, ""},
      {{"--version"},
       {"ULVANE_BACKUP_POLL_INTERVAL=1.5"},
       0,
       kVersionLine,
       "ulvane-backup-agent: ignoring unparseable interval \"1.5\", using 15s\n"},
      {{"-help"}, {}, 0, "", UsageText()},
      {{},
       {},
       2,
       "",
       "ulvane-backup-agent: no server URL: set ULVANE_BACKUP_SERVER or pass --server\n"},
      {{"--rescan-interval=1h"},
       {},
       2,
       "",
       "flag provided but not defined: -rescan-interval\n" + UsageText()},
      {{"--poll-interval", "-3s"},
       {"ULVANE_BACKUP_SERVER=https://x///", "ULVANE_BACKUP_TOKEN=t", "ULVANE_BACKUP_TIMEOUT=0"},
       2,
       "",
       "ulvane-backup-agent: ignoring unparseable interval \"0\", using 30s\n"
       "ulvane-backup-agent: poll interval -3s must be positive\n"},
  };
  for (const auto& c : cases) {
    Agent agent(c.args, c.env);
    EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), c.code) << agent.err();
    EXPECT_EQ(agent.out(), c.out);
    EXPECT_EQ(agent.err(), c.err);
  }
}

// By hand an operator tries "check --dry-run"; that once ran the daemon, which then applied the
// server's destroy instructions. Nothing may reach the server.
TEST(ProcessTest, LeftoverArgumentIsAUsageErrorAndNeverPolls) {
  struct Case {
    std::vector<std::string> args;
    std::string leftover;
  } cases[] = {
      {{"check", "--dry-run"}, "\"check\""},
      {{"--", "--dry-run"}, "\"--dry-run\""},
      {{"--dry-run", "false"}, "\"false\""},
  };
  for (const auto& c : cases) {
    testing::SyncServer server;
    Agent agent(c.args, {"ULVANE_BACKUP_SERVER=" + server.url(), "ULVANE_BACKUP_TOKEN=abc"});
    EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), 2) << c.leftover;
    EXPECT_EQ(agent.out(), "");
    EXPECT_EQ(agent.err(), "unexpected argument " + c.leftover + "\n" + UsageText());
    EXPECT_EQ(server.requests().size(), 0u) << c.leftover;
  }
}

TEST(ProcessTest, StopSignalDuringTheWaitEndsTheDaemonCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    testing::SyncServer server;
    server.SetAnswers({{500, ""}});
    Agent agent({"--poll-interval", "1h"},
                {"ULVANE_BACKUP_SERVER=" + server.url(), "ULVANE_BACKUP_TOKEN=abc"});
    const std::string start = "ulvane-backup-agent: starting: server=" + server.url() +
                              " token=(set) poll=1h0m0s rescan=10m0s timeout=30s dry-run=false\n";
    const std::string failed = "ulvane-backup-agent: poll failed: http 500\n";
    // Once the failure is logged the agent is waiting for its next poll.
    ASSERT_TRUE(agent.WaitForStderr(failed, std::chrono::seconds(10))) << agent.err();
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), 0) << "signal " << sig;
    EXPECT_EQ(agent.err(), start + failed) << "signal " << sig;
    EXPECT_EQ(agent.out(), "");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

std::string ObservedHash(const std::string& body) {
  const std::string key = R"("observed_hash":")";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return body.substr(start, body.find('"', start) - start);
}

// SIGHUP once ended the daemon. Now it means "poll now": the hour-long wait ends at once and the
// poll reconciles and rescans although no rescan is due. The configuration is not read again.
TEST(ProcessTest, HangupPollsAtOnceWithARescanAndTheDaemonStillStopsCleanly) {
  testing::TempDir dir;
  const std::string keys = dir / "authorized_keys";
  testing::SyncServer server;
  server.SetAnswers({
      {200,
       R"({"desired_version":1,"desired":{"repo_root":")" + (dir / "repos") +
           R"(","authorized_keys_path":")" + keys +
           R"(","repositories":[{"directory":"web-01","state":"active","keys":[)"
           R"({"name":"laptop","access_mode":"normal","public_key":"ssh-ed25519 AAAAweb"}]}]}})"},
      {200, R"({"desired_version":1})"},
  });
  Agent agent({"--poll-interval", "1h"},
              {"ULVANE_BACKUP_SERVER=" + server.url(), "ULVANE_BACKUP_TOKEN=abc"});
  ASSERT_TRUE(server.WaitForRequests(1, 10)) << agent.err();

  // The state just applied makes the next poll scan, whatever brings it.
  agent.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitForRequests(2, 5)) << "no poll after SIGHUP";
  const std::string scanned = ObservedHash(server.requests()[1].body);
  ASSERT_FALSE(scanned.empty()) << server.requests()[1].body;

  // Poll 2 reconciled and scanned before its request reached the server; now edit by hand.
  std::string text = testing::ReadFile(keys);
  const std::string written = text;
  ASSERT_NE(text.find("AAAAweb"), std::string::npos) << text;
  text.replace(text.find("AAAAweb"), 7, "AAAAevil");
  testing::WriteFile(keys, text);
  const auto signalled = Clock::now();
  agent.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitForRequests(3, 5)) << "no poll after the second SIGHUP";
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(5));
  const std::string rescanned = ObservedHash(server.requests()[2].body);
  EXPECT_NE(rescanned, scanned) << "no rescan reported the drift";
  EXPECT_EQ(testing::ReadFile(keys), written);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(agent.out(), "");
  const std::string expected =
      "ulvane-backup-agent: starting: server=" + server.url() +
      " token=(set) poll=1h0m0s rescan=10m0s timeout=30s dry-run=false\n"
      "ulvane-backup-agent: created 1 repository directories\n"
      "ulvane-backup-agent: created repository directory web-01\n"
      "ulvane-backup-agent: granted key laptop (SHA256:?) on web-01: normal, no quota\n"
      "ulvane-backup-agent: authorized_keys had been modified outside ulvane-backup-agent; "
      "corrected\n"
      "ulvane-backup-agent: revoked key laptop (" +
      apply::KeyFingerprint("ssh-ed25519 AAAAevil") +
      ") on web-01\n"
      "ulvane-backup-agent: granted key laptop (SHA256:?) on web-01: normal, no quota\n";
  const std::string& err = agent.err();
  ASSERT_TRUE(err.starts_with(expected)) << err;
  // The server records a request before it answers: the stop may abort that last answer.
  const std::string rest = err.substr(expected.size());
  if (!rest.empty()) {
    EXPECT_TRUE(rest.starts_with("ulvane-backup-agent: poll failed: ")) << rest;
    EXPECT_TRUE(rest.ends_with(": operation cancelled\n")) << rest;
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

// With standard error gone (the reading end closed), the first log line raised SIGPIPE and ended
// the agent before it ever polled.
TEST(ProcessTest, ClosedStandardErrorDoesNotEndTheDaemon) {
  testing::SyncServer server;
  server.SetAnswers({{500, ""}});
  Agent agent({"--poll-interval", "1h"},
              {"ULVANE_BACKUP_SERVER=" + server.url(), "ULVANE_BACKUP_TOKEN=abc"},
              Agent::Stderr::kClosed);
  // The start line is written before the first poll.
  ASSERT_TRUE(server.WaitForRequests(1, 10)) << "the agent did not survive its start line";
  // A poll now shows it also lived through the line about the failed poll.
  agent.Signal(SIGHUP);
  EXPECT_TRUE(server.WaitForRequests(2, 5));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(agent.out(), "");
}

TEST(ProcessTest, StopSignalAbortsTheDryRunRequest) {
  testing::SyncServer server;
  testing::AnswerGate gate;  // destroyed first: the server's stop waits for the held handler
  server.SetHandler([&](const testing::SyncServer::Request&) { return gate.Hold(); });
  // A long time-out: only the signal can end the request within the test's limit.
  Agent agent({"--dry-run"}, {"ULVANE_BACKUP_SERVER=" + server.url(), "ULVANE_BACKUP_TOKEN=abc",
                              "ULVANE_BACKUP_TIMEOUT=10m"});
  ASSERT_TRUE(gate.WaitEntered(std::chrono::seconds(10)));
  const auto signalled = Clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), 1);
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(5));
  EXPECT_EQ(agent.out(), "");
  const std::string& err = agent.err();
  EXPECT_TRUE(err.starts_with("ulvane-backup-agent: ")) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line only: " << err;
  EXPECT_EQ(err.find("starting:"), std::string::npos) << err;
}

// A dry run polls once anyway: SIGHUP while it runs is absorbed, not fatal, and the run ends as
// it would have.
TEST(ProcessTest, HangupDuringADryRunIsAbsorbed) {
  testing::SyncServer server;
  testing::AnswerGate gate;
  server.SetHandler([&](const testing::SyncServer::Request&) { return gate.Hold(); });
  Agent agent({"--dry-run"}, {"ULVANE_BACKUP_SERVER=" + server.url(), "ULVANE_BACKUP_TOKEN=abc"});
  ASSERT_TRUE(gate.WaitEntered(std::chrono::seconds(10)));
  agent.Signal(SIGHUP);
  agent.Signal(SIGHUP);
  // Time for the signals to arrive while the request is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gate.Release();
  EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(agent.out(), "");
  EXPECT_EQ(agent.err(), "");
  EXPECT_EQ(server.requests().size(), 1u);
}

// With standard error connected to the journal, each line tells the journal its severity, so
// that "journalctl -p warning" shows exactly the problems; the text after the prefix stays as
// it is everywhere else. Lines that are not the agent's log (the usage) get no prefix.
TEST(ProcessTest, LinesCarryTheirSeverityOnlyIntoTheJournal) {
  testing::TempDir dir;
  testing::SyncServer failing;
  failing.SetAnswers({{500, ""}});
  testing::SyncServer creating;
  creating.SetAnswers({{200, R"({"desired_version":1,"desired":{"repo_root":")" + (dir / "repos") +
                                 R"(","authorized_keys_path":")" + (dir / "authorized_keys") +
                                 R"(","repositories":[{"directory":"web-01","state":"active",)"
                                 R"("keys":[]}]}})"}});
  const std::string warning =
      "ulvane-backup-agent: ignoring unparseable interval \"1.5\", using 15s\n";
  const std::string no_server =
      "ulvane-backup-agent: no server URL: set ULVANE_BACKUP_SERVER or pass --server\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    Agent::Journal journal;
    int code;
    std::string err;
  } cases[] = {
      {"configuration error",
       {},
       {"ULVANE_BACKUP_POLL_INTERVAL=1.5"},
       Agent::Journal::kJournalOnStderr,
       2,
       "<4>" + warning + "<3>" + no_server},
      {"usage error",
       {"--rescan-interval=1h"},
       {},
       Agent::Journal::kJournalOnStderr,
       2,
       "<3>flag provided but not defined: -rescan-interval\n" + UsageText()},
      {"failed dry run",
       {"--dry-run"},
       {"ULVANE_BACKUP_SERVER=" + failing.url(), "ULVANE_BACKUP_TOKEN=abc"},
       Agent::Journal::kJournalOnStderr,
       1,
       "<3>ulvane-backup-agent: http 500\n"},
      {"dry run that would create",
       {"--dry-run"},
       {"ULVANE_BACKUP_SERVER=" + creating.url(), "ULVANE_BACKUP_TOKEN=abc"},
       Agent::Journal::kJournalOnStderr,
       0,
       // A preview changes nothing: no notice.
       "<6>ulvane-backup-agent: created 1 repository directories\n"
       "<6>ulvane-backup-agent: would create repository directory web-01\n"},
      // systemd names the stream of standard output when only that one is the journal.
      {"journal on standard output only",
       {},
       {"ULVANE_BACKUP_POLL_INTERVAL=1.5"},
       Agent::Journal::kJournalOnStdout,
       2,
       warning + no_server},
      {"no journal",
       {},
       {"ULVANE_BACKUP_POLL_INTERVAL=1.5"},
       Agent::Journal::kNoJournal,
       2,
       warning + no_server},
  };
  for (const auto& c : cases) {
    Agent agent(c.args, c.env, Agent::Stderr::kRead, c.journal);
    EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), c.code) << c.name;
    EXPECT_EQ(agent.out(), "") << c.name;
    EXPECT_EQ(agent.err(), c.err) << c.name;
  }
}

TEST(ProcessTest, DaemonLinesCarryTheirSeverityOnlyIntoTheJournal) {
  for (const auto journal : {Agent::Journal::kJournalOnStderr, Agent::Journal::kJournalOnStdout}) {
    const bool prefixed = journal == Agent::Journal::kJournalOnStderr;
    testing::SyncServer server;
    server.SetAnswers({{500, ""}});
    Agent agent({"--poll-interval", "1h"},
                {"ULVANE_BACKUP_SERVER=" + server.url(), "ULVANE_BACKUP_TOKEN=abc"},
                Agent::Stderr::kRead, journal);
    const std::string start = std::string(prefixed ? "<6>" : "") +
                              "ulvane-backup-agent: starting: server=" + server.url() +
                              " token=(set) poll=1h0m0s rescan=10m0s timeout=30s dry-run=false\n";
    const std::string failed =
        std::string(prefixed ? "<3>" : "") + "ulvane-backup-agent: poll failed: http 500\n";
    ASSERT_TRUE(agent.WaitForStderr(failed, std::chrono::seconds(10))) << agent.err();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(agent.err(), start + failed);
    EXPECT_EQ(agent.out(), "");
  }
}

}  // namespace
}  // namespace ulvane::cli
