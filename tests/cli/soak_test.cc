// The real daemon against a local server at a very short poll interval for thousands of polls
// that mix applied states, report requests, 401, 502, resets, garbage and slow answers: its memory
// and descriptors settle, no temporary file stays behind, and every poll the server saw is one the
// agent logged.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/scripted_server.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace ulvane::cli {
namespace {

using namespace std::chrono_literals;
using testing::RawRequest;
using testing::Reply;
using testing::ScriptedConnection;
using testing::ScriptedServer;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

#ifdef ULVANE_SANITIZED
// Slower under the sanitizers: fewer polls, the same mix. AddressSanitizer keeps freed blocks in
// quarantine (up to 256 MiB), so resident memory grows by design there: leaks are LeakSanitizer's
// to find when the agent exits.
constexpr int kPolls = 1000;
constexpr int kWarmUpPolls = 200;
constexpr bool kCompareResidentMemory = false;
#else
constexpr bool kCompareResidentMemory = true;
constexpr int kPolls = 5000;
constexpr int kWarmUpPolls = 400;
#endif
constexpr auto kTimeLimit = 120s;

// What the server does with a request that opens a poll, by its number.
enum class Action {
  kApply,
  kWantReport,
  kUnauthorized,
  kBadGateway,
  kReset,
  kGarbage,
  kSlow,
  kTooSlow
};
Action ActionFor(size_t n) {
  // A timed-out exchange now and then: each costs the whole time-out.
  if (n % 97 == 13) return Action::kTooSlow;
  static constexpr Action kCycle[] = {Action::kApply,        Action::kApply,   Action::kWantReport,
                                      Action::kUnauthorized, Action::kApply,   Action::kBadGateway,
                                      Action::kReset,        Action::kGarbage, Action::kSlow,
                                      Action::kApply};
  return kCycle[n % std::size(kCycle)];
}

size_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << "no " << field << " for " << pid;
  return 0;
}

// What each open descriptor of `pid` points at, sorted, with socket and pipe numbers left out
// (a new connection is a new socket, the same kind of descriptor).
std::vector<std::string> Descriptors(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  for (const std::string& name : testing::Names(dir)) {
    char target[4096];
    const ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    if (n < 0) continue;
    std::string text(target, static_cast<size_t>(n));
    for (const char* kind : {"socket:[", "pipe:["}) {
      if (text.starts_with(kind)) text = std::string(kind, std::strlen(kind) - 2);
    }
    out.push_back(name + " -> " + text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t CountLines(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) {
    ++count;
  }
  return count;
}

// The server side of the soak: keeps connections alive, answers each request by its number, and
// can hold one request so that the agent is measured while it waits on a fresh connection.
class SoakServer {
 public:
  SoakServer(std::string root, std::string keys)
      : root_(std::move(root)),
        keys_(std::move(keys)),
        server_([this](ScriptedConnection& c) { Serve(c); }) {}

  std::string url() const { return server_.Url(""); }

  // Closes the connection after the next answer and holds the request after it; waits until it
  // arrived. False when it did not come in time.
  bool HoldNextPoll() {
    std::unique_lock lock(mu_);
    close_next_ = true;
    held_ = false;
    release_ = false;
    return cv_.wait_for(lock, 20s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    release_ = true;
    cv_.notify_all();
  }
  // Polls begun: requests without a report, each retry by libcurl counted once.
  size_t polls() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  size_t requests() const { return server_.requests().size(); }
  size_t reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  size_t retries_expected() const {
    std::lock_guard lock(mu_);
    return reset_on_reused_;
  }
  size_t retries_seen() const {
    std::lock_guard lock(mu_);
    return retries_seen_;
  }
  int version() const {
    std::lock_guard lock(mu_);
    return version_;
  }

 private:
  std::string Apply() {
    std::lock_guard lock(mu_);
    ++version_;
    // The access mode flips with every version: each applied state changes one key line.
    return fmt::format(
        R"({{"desired_version":{},"desired":{{"repo_root":"{}","authorized_keys_path":"{}",)"
        R"("repositories":[{{"directory":"web-01","state":"active","keys":[{{"name":"laptop",)"
        R"("access_mode":"{}","public_key":"ssh-ed25519 AAAAC3 me@laptop"}}]}}]}}}})",
        version_, root_, keys_, version_ % 2 == 0 ? "normal" : "append_only");
  }

  void Serve(ScriptedConnection& c) {
    for (size_t on_connection = 0;; ++on_connection) {
      RawRequest request;
      if (!c.ReadRequest(&request)) return;
      const bool report = request.body.find(R"("observed":)") != std::string::npos;
      // The poll this request opens (0 for a report or a request sent again): its number picks
      // the answer; a report, or a request libcurl sent again, gets a state to apply.
      size_t poll = 0;
      bool hold = false;
      bool close = false;
      {
        std::unique_lock lock(mu_);
        if (report) {
          ++reports_;
        } else if (!last_reset_body_.empty() && request.body == last_reset_body_ &&
                   on_connection == 0) {
          ++retries_seen_;
        } else {
          poll = ++opened_;
        }
        last_reset_body_.clear();
        if (close_next_ && !report) {
          close_next_ = false;
          close = true;
          hold_next_ = true;
        } else if (hold_next_ && on_connection == 0) {
          hold_next_ = false;
          hold = true;
          held_ = true;
          cv_.notify_all();
        }
        if (hold) cv_.wait(lock, [&] { return release_; });
      }
      const std::string json = "Content-Type: application/json\r\n";
      const auto answer = [&](int status, std::string_view reason, const std::string& body) {
        std::string headers = json + fmt::format("Content-Length: {}\r\n", body.size());
        if (close) headers += "Connection: close\r\n";
        return c.Write(testing::ReplyHead(status, reason, headers) + body) && !close;
      };
      const Action action = poll == 0 || hold || close ? Action::kApply : ActionFor(poll);
      bool go_on = true;
      switch (action) {
        case Action::kApply:
          go_on = answer(200, "OK", Apply());
          break;
        case Action::kWantReport:
          go_on = answer(200, "OK", R"({"want_report":true})");
          break;
        case Action::kUnauthorized:
          go_on = answer(401, "Unauthorized", R"({"error":"unauthorized","message":"no"})");
          break;
        case Action::kBadGateway:
          go_on = answer(502, "Bad Gateway", "<html>Bad Gateway</html>");
          break;
        case Action::kReset: {
          std::lock_guard lock(mu_);
          if (on_connection > 0) {
            ++reset_on_reused_;
            last_reset_body_ = request.body;
          }
          go_on = false;
          break;
        }
        case Action::kGarbage:
          go_on = answer(200, "OK", "{\"desired_version\":");
          break;
        case Action::kSlow:
          go_on = c.Pause(20ms) && answer(200, "OK", Apply());
          break;
        case Action::kTooSlow:
          c.Pause(400ms);  // past the agent's time-out: it gives up and closes
          go_on = false;
          break;
      }
      if (!go_on) {
        if (action == Action::kReset) c.Reset();
        return;
      }
    }
  }

  const std::string root_;
  const std::string keys_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t opened_ = 0;
  size_t reports_ = 0;
  size_t reset_on_reused_ = 0;
  size_t retries_seen_ = 0;
  std::string last_reset_body_;
  int version_ = 0;
  bool close_next_ = false;
  bool hold_next_ = false;
  bool held_ = false;
  bool release_ = false;
  ScriptedServer server_;  // last: its threads stop before the state they use goes
};

struct Sample {
  size_t polls = 0;
  size_t rss_kib = 0;
  std::vector<std::string> fds;
};

// The files live in memory where it can: on a disk each applied state and each metrics file waits
// for its fsync, and the soak would count the disk's flushes instead of the agent's polls.
std::string SoakParent() {
  return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
}

TEST(SoakTest, ThousandsOfMixedPollsLeaveMemoryDescriptorsAndFilesAsTheyWere) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved_tmpdir = tmpdir != nullptr ? tmpdir : "";
  if (!SoakParent().empty()) setenv("TMPDIR", SoakParent().c_str(), 1);
  TempDir dir;
  if (tmpdir != nullptr) {
    setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  const std::string root = dir / "repos";
  const std::string keys_dir = dir / "ssh";
  const std::string keys = keys_dir + "/authorized_keys";
  const std::string metrics_dir = dir / "metrics";
  ASSERT_EQ(::mkdir(keys_dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(metrics_dir.c_str(), 0700), 0);
  SoakServer server(root, keys);

  // A poll interval of 1 ms is valid (any positive duration is); failures double it, and the mix
  // never has more than three in a row.
  setenv("ULVANE_BACKUP_SERVER", server.url().c_str(), 1);
  setenv("ULVANE_BACKUP_TOKEN", "soak-token", 1);
  setenv("ULVANE_BACKUP_POLL_INTERVAL", "1ms", 1);
  setenv("ULVANE_BACKUP_RESCAN_INTERVAL", "1ms", 1);
  setenv("ULVANE_BACKUP_TIMEOUT", "200ms", 1);
  setenv("ULVANE_BACKUP_METRICS_FILE", (metrics_dir + "/agent.prom").c_str(), 1);
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  const std::string log_path = dir / "agent.log";
  const Clock::time_point started = Clock::now();
  const pid_t pid =
      testing::StartProgram({ULVANE_AGENT_BINARY}, log_path, testing::LeakChecks::kKept);
  ASSERT_GT(pid, 0);

  const auto sample_at = [&](size_t polls) {
    Sample sample;
    while (server.polls() < polls && Clock::now() - started < kTimeLimit) {
      std::this_thread::sleep_for(5ms);
    }
    if (!server.HoldNextPoll()) {
      ADD_FAILURE() << "the agent stopped polling";
      return sample;
    }
    sample.polls = server.polls();
    sample.rss_kib = StatusKiB(pid, "VmRSS");
    sample.fds = Descriptors(pid);
    return sample;
  };
  const Sample warm = sample_at(kWarmUpPolls);
  server.Release();
  const Sample end = sample_at(kPolls);
  const auto took = Clock::now() - started;
  // Stopped while it waits for the held answer: that poll ends cancelled.
  kill(pid, SIGTERM);
  server.Release();
  const testing::ProgramExit exit = testing::WaitProgram(pid);
  // A sanitizer build's LeakSanitizer report would make it fail here.
  EXPECT_EQ(exit.code, 0) << "signal " << exit.signal;

  std::ifstream log_file(log_path);
  const std::string log((std::istreambuf_iterator<char>(log_file)), {});
  const size_t failed = CountLines(log, "ulvane-backup-agent: poll failed: ");
  const size_t rejected = CountLines(log, "ulvane-backup-agent: token rejected by server");
  const size_t applied = CountLines(log, "ulvane-backup-agent: changed key laptop") +
                         CountLines(log, "ulvane-backup-agent: granted key laptop");
  fmt::print(
      "soak: {} polls in {:.1f} s ({} requests, {} full reports, {} resets of a reused "
      "connection, {} sent again by libcurl)\n"
      "soak: agent logged {} applied, {} failed, {} token rejected\n"
      "soak: after warm-up ({} polls) RSS {} KiB, {} fds; at the end ({} polls) RSS {} KiB, {} "
      "fds\n",
      server.polls(), std::chrono::duration<double>(took).count(), server.requests(),
      server.reports(), server.retries_expected(), server.retries_seen(), applied, failed, rejected,
      warm.polls, warm.rss_kib, warm.fds.size(), end.polls, end.rss_kib, end.fds.size());

  EXPECT_GE(end.polls, static_cast<size_t>(kPolls)) << "the time limit came first";
  // One poll, one log line: an applied state changes one key line, a failure is logged. A request
  // libcurl sent again after a reset is the same poll.
  EXPECT_EQ(applied + failed + rejected, server.polls()) << log.substr(0, 2000);
  EXPECT_EQ(server.requests(), server.polls() + server.reports() + server.retries_seen());
  EXPECT_EQ(server.retries_seen(), server.retries_expected());
  EXPECT_GT(server.reports(), 0u);
  EXPECT_GT(rejected, 0u);
  // The descriptors are exactly those after warm-up. Resident memory may differ by what the
  // allocator keeps of freed blocks and by pages of the program first touched late: 1 MiB.
  EXPECT_EQ(end.fds, warm.fds);
  if (kCompareResidentMemory) {
    EXPECT_LE(end.rss_kib, warm.rss_kib + 1024);
  }
  // Only the files the agent keeps: no temporary name in the directories it writes to.
  EXPECT_EQ(testing::Names(keys_dir), std::vector<std::string>{"authorized_keys"});
  EXPECT_EQ(testing::Names(root), std::vector<std::string>{"web-01"});
  EXPECT_EQ(testing::Names(metrics_dir), std::vector<std::string>{"agent.prom"});
  for (const char* name :
       {"ULVANE_BACKUP_SERVER", "ULVANE_BACKUP_TOKEN", "ULVANE_BACKUP_POLL_INTERVAL",
        "ULVANE_BACKUP_RESCAN_INTERVAL", "ULVANE_BACKUP_TIMEOUT", "ULVANE_BACKUP_METRICS_FILE"}) {
    unsetenv(name);
  }
}

}  // namespace
}  // namespace ulvane::cli
