// The real daemon polling a real server, with strace attached for one poll to make one system call
// of the authorized_keys replacement fail. After each fault the file is the former one byte for
// byte, no temporary file is left, the poll fails with the error of that call, and the next poll,
// with strace detached again, applies the same state. The daemon is one process throughout: a
// fault must not leave it in a state that the next poll cannot recover from.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/notify_socket.h"
#include "support/spawn.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"

namespace ulvane::cli {
namespace {

using namespace std::chrono_literals;
using testing::Names;
using testing::ReadFile;
using testing::TempDir;

const std::string kStrace = ULVANE_STRACE;
const std::string kOutside = "ssh-ed25519 AAAAoutside admin@host\n";
// The calls the replacement makes, traced in every run so that the injected call can be told.
const std::string kTraced = "openat,write,fchown,fchmod,fsync,close,rename";

// The pid of the process tracing `pid`, 0 when none.
int TracerOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("TracerPid:")) return std::atoi(line.c_str() + 10);
  }
  return -1;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Call {
  std::string name;
  std::string line;
  int result = 0;
  int first_arg = -1;  // the descriptor, for calls that take one first
};

std::vector<Call> ParseTrace(const std::string& log) {
  static const std::regex call("^(?:\\[pid +[0-9]+\\] |[0-9]+ +)?([a-z0-9_]+)\\(([0-9]+)?");
  std::vector<Call> calls;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    Call c{m[1], line};
    if (m[2].matched) c.first_arg = std::stoi(m[2]);
    const size_t eq = line.rfind(" = ");
    c.result = eq == std::string::npos ? -2 : std::atoi(line.c_str() + eq + 3);
    calls.push_back(c);
  }
  return calls;
}

// Where the replacement's calls stand in one poll: for each, its 1-based count among the calls
// of its kind (what strace's when= counts).
struct Positions {
  int create_openat = 0;  // creating the temporary file
  int temp_write = 0;     // the first write into it
  int temp_close = 0;
  int dir_openat = 0;  // opening the directory to sync it
  int temp_fd = -1;
  int dir_fd = -1;
  bool complete() const {
    return create_openat > 0 && temp_write > 0 && temp_close > 0 && dir_openat > 0;
  }
};

Positions Locate(const std::vector<Call>& calls) {
  Positions p;
  std::map<std::string, int> seen;
  bool renamed = false;
  for (const auto& call : calls) {
    const int n = ++seen[call.name];
    if (call.name == "openat" && call.line.find(".ulvane-backup.") != std::string::npos &&
        p.create_openat == 0) {
      p.create_openat = n;
      p.temp_fd = call.result;
    } else if (call.name == "write" && call.first_arg == p.temp_fd && p.temp_write == 0) {
      p.temp_write = n;
    } else if (call.name == "close" && call.first_arg == p.temp_fd && p.temp_close == 0 &&
               p.temp_fd >= 0) {
      p.temp_close = n;
    } else if (call.name == "rename") {
      renamed = true;
    } else if (renamed && call.name == "openat" && p.dir_openat == 0 &&
               call.line.find("O_DIRECTORY") != std::string::npos) {
      p.dir_openat = n;
      p.dir_fd = call.result;
    }
  }
  return p;
}

// The agent daemon with a poll interval of an hour: each poll the test wants it brings with
// SIGHUP, and the service manager's socket tells when a poll has ended and how.
class Daemon {
 public:
  Daemon(const std::string& server, const TempDir& logs) : logs_(logs), notify_(logs / "notify") {
    ::setenv("NOTIFY_SOCKET", notify_.path().c_str(), 1);
    pid_ = testing::StartProgram(
        {ULVANE_AGENT_BINARY, "--server", server, "--token", "abc", "--poll-interval", "1h"},
        logs / "agent.log");
    ::unsetenv("NOTIFY_SOCKET");
  }
  ~Daemon() {
    DetachStrace();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto exit = testing::WaitProgram(pid_);
      EXPECT_EQ(exit.code, 0) << Log();
    }
  }

  bool valid() const { return pid_ > 0 && notify_.valid(); }
  std::string Log() const { return ReadFile(logs_ / "agent.log"); }

  // The status after the next poll ends; "" when none ended within 20 seconds.
  std::string NextStatus() {
    for (std::string m; !(m = notify_.Receive(20s)).empty();) {
      if (m.starts_with("STATUS=")) return m.substr(7);
    }
    return "";
  }
  std::string Poll() {
    ::kill(pid_, SIGHUP);
    return NextStatus();
  }

  // Attaches strace for the next polls, tracing the replacement's calls into `trace_log` and
  // applying `strace_options` (the injection). False when strace did not attach.
  bool AttachStrace(const std::string& trace_log, const std::vector<std::string>& strace_options) {
    std::vector<std::string> args{kStrace, "-f", "-o", trace_log, "-e", "trace=" + kTraced};
    args.insert(args.end(), strace_options.begin(), strace_options.end());
    args.insert(args.end(), {"-p", std::to_string(pid_)});
    strace_ = testing::StartProgram(args, logs_ / "strace.out");
    // strace reports the attachment once the tracee stops for it; every call after that is seen.
    return WaitUntil(
        [&] {
          return TracerOf(pid_) == strace_ &&
                 ReadFile(logs_ / "strace.out").find("attached") != std::string::npos;
        },
        10s);
  }
  // strace detaches from a process it attached to when interrupted, and the process runs on.
  void DetachStrace() {
    if (strace_ <= 0) return;
    ::kill(strace_, SIGINT);
    testing::WaitProgram(strace_);
    strace_ = -1;
    EXPECT_TRUE(WaitUntil([&] { return TracerOf(pid_) == 0; }, 5s));
  }

 private:
  const TempDir& logs_;
  testing::NotifySocket notify_;
  pid_t pid_ = -1;
  pid_t strace_ = -1;
};

class InjectedFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(ssh_dir().c_str(), 0700), 0);
    testing::WriteFile(keys(), kOutside);
    server_.SetHandler([this](const testing::SyncServer::Request&) {
      return testing::SyncServer::Answer{200, Desired(version_.load())};
    });
  }

  // Each version grants one key of its own, all of the same length, so that every poll replaces
  // the file with the same calls.
  std::string Desired(int version) const {
    return fmt::format(
        R"({{"desired_version":{0},"desired":{{"repo_root":"{1}","authorized_keys_path":"{2}",)"
        R"("repositories":[{{"directory":"web-01","state":"active","keys":[)"
        R"({{"name":"k{0:04}","access_mode":"normal","public_key":"ssh-ed25519 AAAAkey{0:04}"}}]}}]}}}})",
        version, dir_ / "repos", keys());
  }
  std::string ssh_dir() const { return dir_ / "ssh"; }
  std::string keys() const { return dir_ / "ssh/authorized_keys"; }
  // The file holds the state of `version` and the text outside the block.
  void ExpectApplied(int version) const {
    const std::string text = ReadFile(keys());
    EXPECT_TRUE(text.starts_with(kOutside)) << text;
    EXPECT_NE(text.find(fmt::format("ssh-ed25519 AAAAkey{:04} ", version)), std::string::npos)
        << text;
    EXPECT_EQ(Names(ssh_dir()), std::vector<std::string>{"authorized_keys"});
  }

  TempDir dir_;
  TempDir logs_;
  testing::SyncServer server_;
  std::atomic<int> version_{1};
};

TEST_F(InjectedFaultTest, EveryCallOfTheReplacementFailsCleanlyAndTheNextPollRecovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent keeps the file's owner (fchown)";
#ifdef ULVANE_SANITIZED
  // The faults are aimed by counting calls, and a sanitizer's runtime makes calls of its own the
  // first time a path runs (UndefinedBehaviorSanitizer probes memory through a pipe), so no poll
  // counts like another. The plain build runs this test.
  GTEST_SKIP() << "call counts differ from poll to poll under the sanitizers";
#endif
  Daemon daemon(server_.url(), logs_);
  ASSERT_TRUE(daemon.valid());
  ASSERT_EQ(daemon.NextStatus(), "last poll ok; applied version 1") << daemon.Log();
  ExpectApplied(1);

  // One undisturbed poll under strace tells where the replacement's calls stand in a poll.
  version_ = 2;
  ASSERT_TRUE(daemon.AttachStrace(logs_ / "reference", {})) << ReadFile(logs_ / "strace.out");
  ASSERT_EQ(daemon.Poll(), "last poll ok; applied version 2") << daemon.Log();
  daemon.DetachStrace();
  ExpectApplied(2);
  const auto reference = ParseTrace(ReadFile(logs_ / "reference"));
  const Positions at = Locate(reference);
  ASSERT_TRUE(at.complete()) << ReadFile(logs_ / "reference");
  // Only the replacement changes owner or mode, syncs or renames in a poll: those faults go to
  // the first such call (the second fsync is the directory's).
  std::map<std::string, int> counts;
  for (const auto& call : reference) ++counts[call.name];
  EXPECT_EQ(counts["fchown"], 1);
  EXPECT_EQ(counts["fchmod"], 1);
  EXPECT_EQ(counts["fsync"], 2);
  EXPECT_EQ(counts["rename"], 1);

  const std::string rename_error =
      "rename DIR/authorized_keys\\.ulvane-backup\\.[0-9]+ to "
      "DIR/authorized_keys: ";
  struct Case {
    std::string call;                                         // strace's name of the call
    int when;                                                 // its count in the poll
    std::vector<std::pair<std::string, std::string>> errors;  // errno name, expected message
  } cases[] = {
      {"openat",
       at.create_openat,
       {{"ENOSPC", "create temp file in DIR: no space left on device"},
        {"EIO", "create temp file in DIR: input/output error"},
        {"EPERM", "create temp file in DIR: operation not permitted"},
        {"EACCES", "create temp file in DIR: permission denied"}}},
      {"fchown",
       1,
       {{"EPERM", "chown temp file: operation not permitted"},
        {"EIO", "chown temp file: input/output error"}}},
      {"fchmod",
       1,
       {{"EPERM", "chmod temp file: operation not permitted"},
        {"EIO", "chmod temp file: input/output error"}}},
      {"write",
       at.temp_write,
       {{"ENOSPC", "write temp file: no space left on device"},
        {"EIO", "write temp file: input/output error"}}},
      {"fsync",
       1,
       {{"ENOSPC", "sync temp file: no space left on device"},
        {"EIO", "sync temp file: input/output error"}}},
      // An injected call never runs: here the daemon keeps the descriptor open (a real close
      // releases it even when it fails), which only costs one descriptor per case.
      {"close",
       at.temp_close,
       {{"EIO", "close temp file: input/output error"},
        {"ENOSPC", "close temp file: no space left on device"}}},
      {"rename",
       1,
       {{"EXDEV", rename_error + "invalid cross-device link"},
        {"EPERM", rename_error + "operation not permitted"},
        {"EACCES", rename_error + "permission denied"},
        {"ENOSPC", rename_error + "no space left on device"},
        {"EIO", rename_error + "input/output error"}}},
  };
  int injected = 0;
  for (const auto& c : cases) {
    for (const auto& [errno_name, message] : c.errors) {
      const std::string inject = fmt::format("{}:error={}:when={}", c.call, errno_name, c.when);
      SCOPED_TRACE(inject);
      const int version = version_ + 1;
      const std::string old = ReadFile(keys());
      version_ = version;
      const std::string trace = logs_ / "trace";
      ASSERT_TRUE(daemon.AttachStrace(trace, {"-e", "inject=" + inject}));
      const std::string status = daemon.Poll();
      daemon.DetachStrace();

      // The fault hit the replacement's own call.
      const auto calls = ParseTrace(ReadFile(trace));
      const Positions now = Locate(calls);
      int hits = 0;
      for (const auto& call : calls) {
        if (call.line.find("(INJECTED)") == std::string::npos) continue;
        ++hits;
        EXPECT_EQ(call.name, c.call);
        if (c.call == "openat" || c.call == "rename") {
          EXPECT_NE(call.line.find(".ulvane-backup."), std::string::npos) << call.line;
        } else {
          EXPECT_EQ(call.first_arg, now.temp_fd) << call.line;
        }
      }
      EXPECT_EQ(hits, 1) << ReadFile(trace);
      ++injected;

      std::string want = message;
      for (size_t pos; (pos = want.find("DIR")) != std::string::npos;) {
        want.replace(pos, 3, ssh_dir());
      }
      want =
          fmt::format("poll failed: apply desired version {}: {}; last good poll ", version, want);
      EXPECT_TRUE(std::regex_search(status, std::regex("^" + want))) << status;
      const std::string log = daemon.Log();
      EXPECT_TRUE(std::regex_search(
          log,
          std::regex("ulvane-backup-agent: " + want.substr(0, want.find("; last good")) + "\n$")))
          << log;
      EXPECT_EQ(ReadFile(keys()), old);
      EXPECT_EQ(Names(ssh_dir()), std::vector<std::string>{"authorized_keys"});

      // Fault cleared: the next poll applies the same state.
      EXPECT_EQ(daemon.Poll(), fmt::format("last poll ok; applied version {}", version))
          << daemon.Log();
      ExpectApplied(version);
    }
  }
  std::printf("faults injected into the replacement: %d\n", injected);

  // Failing to sync the directory after the rename loses no data: the poll succeeds.
  for (const std::string& inject : {fmt::format("openat:error=EACCES:when={}", at.dir_openat),
                                    std::string("fsync:error=EIO:when=2")}) {
    SCOPED_TRACE(inject);
    version_ = version_ + 1;
    const std::string trace = logs_ / "trace";
    ASSERT_TRUE(daemon.AttachStrace(trace, {"-e", "inject=" + inject}));
    const std::string status = daemon.Poll();
    daemon.DetachStrace();
    EXPECT_NE(ReadFile(trace).find("(INJECTED)"), std::string::npos);
    EXPECT_EQ(status, fmt::format("last poll ok; applied version {}", version_.load()))
        << daemon.Log();
    ExpectApplied(version_);
  }
}

}  // namespace
}  // namespace ulvane::cli
