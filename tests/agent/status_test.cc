// What the service manager and the journal learn from the daemon loop: the status after each
// poll tells the truth about the host (a keys file sshd cannot read fails every backup, whatever
// the server says), and every log line carries its severity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "support/answer_gate.h"
#include "support/notify_socket.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"
#include "support/watched_log.h"

namespace ulvane::agent {
namespace {

using namespace std::chrono_literals;
using ulvane::testing::ReadFile;
using ulvane::testing::SyncServer;
using ulvane::testing::TempDir;
using ulvane::testing::WriteFile;

// A notification socket of our own, named by NOTIFY_SOCKET for the agent in this process.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(socket_.valid()) << socket_.path();
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", socket_.path().c_str(), 1), 0);
  }
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }

  std::string Receive() { return socket_.Receive(); }

  config::Config Config() const {
    return config::Config{
        .server = server_.url(),
        .token = "status-test-token",
        .poll_interval = 20ms,
        .rescan_interval = 1h,
        .timeout = 5s,
        .dry_run = false,
    };
  }

  std::string root() const { return dir_ / "repos"; }
  std::string keys() const { return dir_ / "authorized_keys"; }

  TempDir dir_;
  testing::NotifySocket socket_{dir_ / "notify"};
  SyncServer server_;
};

constexpr std::string_view kStart = "<6>ulvane-backup-agent: starting: ";

// One poll of the daemon: how it comes about, what the server answers, and what the log and the
// status show afterwards.
struct Step {
  std::string name;
  bool woken = false;            // brought by a request to poll now (which reconciles and rescans)
  std::function<void()> before;  // done to the host before the poll
  SyncServer::Answer answer;
  std::string log;  // the lines the poll writes, severity prefixes included
  std::string status;
};

// Every step both ways through the loop: the status names the failed step with the words and
// the escaping of its log line, the first line only, keeps naming a reconcile or scan failure
// until that step runs again and succeeds, and gives the time of the last poll in which
// everything succeeded; the poll's back-off is untouched (a failed reconcile or scan does not
// log "poll failed").
TEST_F(StatusTest, StatusNamesTheFailedStepUntilItSucceedsAgain) {
  const auto desired = [&](int version, const std::string& repositories,
                           const std::string& destroy) {
    return fmt::format(
        R"({{"desired_version":{},"desired":{{"repo_root":"{}","authorized_keys_path":"{}",)"
        R"("repositories":[{}],"destroy":[{}]}}}})",
        version, root(), keys(), repositories, destroy);
  };
  const std::string web =
      R"({"directory":"web-01","state":"active","keys":[{"name":"laptop","access_mode":"normal",)"
      R"("public_key":"ssh-ed25519 AAAAweb"}]})";
  const std::string away = root() + ".away";
  const std::string reconcile_error = "read " + keys() + ": not a regular file";
  const std::string scan_error = "read repository root " + root() + ": not a directory";

  const std::vector<Step> steps = {
      {"the first poll fails",
       false,
       nullptr,
       {500, ""},
       "<3>ulvane-backup-agent: poll failed: http 500\n",
       "poll failed: http 500; last good poll never"},
      {"the state is applied",
       false,
       nullptr,
       {200, desired(1, web, R"("old")")},
       "<5>ulvane-backup-agent: created 1 repository directories\n"
       "<5>ulvane-backup-agent: destroyed 1 repositories on explicit instruction\n"
       "<5>ulvane-backup-agent: created repository directory web-01\n"
       "<5>ulvane-backup-agent: granted key laptop (SHA256:?) on web-01: normal, no quota\n"
       "<5>ulvane-backup-agent: destroyed repository directory old\n",
       "last poll ok; applied version 1"},
      {"the new state is reconciled and scanned",
       false,
       nullptr,
       {200, R"({"desired_version":1})"},
       "",
       "last poll ok; applied version 1"},
      // A FIFO fails the read for root too, where mode bits would not.
      {"the keys file cannot be read",
       true,
       [&] {
         ASSERT_EQ(::unlink(keys().c_str()), 0);
         ASSERT_EQ(::mkfifo(keys().c_str(), 0600), 0);
       },
       {200, R"({"desired_version":1})"},
       "<3>ulvane-backup-agent: reconcile failed: " + reconcile_error + "\n",
       "reconcile failed: " + reconcile_error + "; last good poll 2026-12-17T00:00:51Z"},
      {"a poll without reconcile keeps the failure",
       false,
       nullptr,
       {200, R"({"desired_version":1})"},
       "",
       "reconcile failed: " + reconcile_error + "; last good poll 2026-12-17T00:00:51Z"},
      {"the reconcile failure comes first",
       false,
       nullptr,
       {500, R"({"error":"boom","message":"database down\nretry later"})"},
       "<3>ulvane-backup-agent: poll failed: boom: database down\\nretry later\n",
       "reconcile failed: " + reconcile_error + "; last good poll 2026-12-17T00:00:51Z"},
      {"the keys file is back; the sync still fails",
       true,
       [&] { ASSERT_EQ(::unlink(keys().c_str()), 0); },
       {500, R"({"error":"boom","message":"database down\nretry later"})"},
       "<5>ulvane-backup-agent: granted key laptop (SHA256:?) on web-01: normal, no quota\n"
       "<3>ulvane-backup-agent: poll failed: boom: database down\\nretry later\n",
       "poll failed: boom: database down; last good poll 2026-12-17T00:00:51Z"},
      {"the token is rejected",
       false,
       nullptr,
       {401, R"({"error":"unauthorized","message":"token revoked\u001b[2J"})"},
       "<4>ulvane-backup-agent: token rejected by server (unauthorized: token revoked\\x1b[2J) "
       "\u2014 check ULVANE_BACKUP_TOKEN; backups are unaffected\n",
       "token rejected by server: unauthorized: token revoked\\x1b[2J; last good poll "
       "2026-12-17T00:00:51Z"},
      // Nothing left to create or destroy: the next reconcile leaves the repository root alone.
      {"a new state is applied",
       false,
       nullptr,
       {200, desired(2, "", "")},
       "<5>ulvane-backup-agent: revoked key laptop (SHA256:?) on web-01\n",
       "last poll ok; applied version 2"},
      {"the new state is scanned",
       false,
       nullptr,
       {200, R"({"desired_version":2})"},
       "",
       "last poll ok; applied version 2"},
      // Only the scan fails on the file in the repository root's place.
      {"a hand edit is corrected; the scan fails",
       true,
       [&] {
         std::string text = ReadFile(keys());
         const size_t end = text.find("# END ulvane-backup-agent");
         ASSERT_NE(end, std::string::npos) << text;
         text.insert(end, "ssh-ed25519 AAAAevil intruder\n");
         WriteFile(keys(), text);
         ASSERT_EQ(::rename(root().c_str(), away.c_str()), 0);
         WriteFile(root(), "not a directory");
       },
       {200, R"({"desired_version":2})"},
       "<4>ulvane-backup-agent: authorized_keys had been modified outside ulvane-backup-agent; "
       "corrected\n"
       "<3>ulvane-backup-agent: scan failed: " +
           scan_error + "\n",
       "scan failed: " + scan_error + "; last good poll 2026-12-17T00:07:51Z"},
      {"a poll without scan keeps the failure",
       false,
       nullptr,
       {200, R"({"desired_version":2})"},
       "",
       "scan failed: " + scan_error + "; last good poll 2026-12-17T00:07:51Z"},
      {"the scan succeeds again",
       true,
       [&] {
         ASSERT_EQ(::unlink(root().c_str()), 0);
         ASSERT_EQ(::rename(away.c_str(), root().c_str()), 0);
       },
       {200, R"({"desired_version":2})"},
       "",
       "last poll ok; applied version 2"},
  };

  // Poll n (from 1) ends at 23:57:51.75 plus n minutes; the status shows whole seconds.
  const auto base =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 23h + 57min + 51s + 750ms;
  std::atomic<int> polls{0};
  std::atomic<int64_t> now_ms{0};
  base::Wakeup poll_now;
  server_.SetHandler([&](const SyncServer::Request&) -> SyncServer::Answer {
    const size_t n = static_cast<size_t>(++polls);
    now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                 (base + std::chrono::minutes(n)).time_since_epoch())
                 .count();
    // Poll n has reconciled and scanned: prepare the next one.
    if (n < steps.size()) {
      if (steps[n].before) steps[n].before();
      if (steps[n].woken) poll_now.Wake();
    }
    if (n > steps.size()) return {200, R"({"desired_version":2})"};
    return steps[n - 1].answer;
  });

  ASSERT_EQ(::mkdir(root().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root() + "/old").c_str(), 0700), 0);
  testing::WatchedLog text;
  base::SeverityPrefixWriter log(text);
  Agent agent(Config(), log);
  agent.UseWallClock([&] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms.load()));
  });
  base::Context ctx;
  std::thread runner([&] { EXPECT_TRUE(agent.Run(ctx, &poll_now)); });
  EXPECT_EQ(Receive(), "READY=1");
  std::vector<std::string> statuses;
  for (size_t i = 0; i < steps.size(); ++i) statuses.push_back(Receive());
  ctx.Cancel();
  runner.join();

  std::string expected_log;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(statuses[i], "STATUS=" + steps[i].status) << steps[i].name;
    expected_log += steps[i].log;
  }
  std::string log_text = text.text();
  ASSERT_TRUE(log_text.starts_with(kStart)) << log_text;
  log_text.erase(0, log_text.find('\n') + 1);
  // The stop may have cut a later poll short.
  const std::string cut = "<6>ulvane-backup-agent: poll failed: ";
  if (const size_t at = log_text.rfind(cut); at != std::string::npos && at >= expected_log.size()) {
    EXPECT_TRUE(log_text.ends_with("operation cancelled\n")) << log_text.substr(at);
    log_text.erase(at);
  }
  EXPECT_EQ(log_text, expected_log);
}

// Stopping the daemon while it waits for the server is no failure: the line about the aborted
// poll is information, and the status keeps what the last finished poll said.
TEST_F(StatusTest, StopDuringAPollIsNoFailure) {
  testing::AnswerGate gate;  // destroyed before the server: its stop waits for the held handler
  server_.SetHandler([&](const SyncServer::Request&) { return gate.Hold(); });
  testing::WatchedLog text;
  base::SeverityPrefixWriter log(text);
  auto config = Config();
  config.timeout = 10min;
  Agent agent(config, log);
  base::Context ctx;
  std::thread runner([&] { EXPECT_TRUE(agent.Run(ctx)); });
  EXPECT_EQ(Receive(), "READY=1");
  ASSERT_TRUE(gate.WaitEntered(10s));
  ctx.Cancel();
  EXPECT_EQ(Receive(), "STOPPING=1");
  runner.join();
  gate.Release();

  std::string log_text = text.text();
  ASSERT_TRUE(log_text.starts_with(kStart)) << log_text;
  log_text.erase(0, log_text.find('\n') + 1);
  EXPECT_TRUE(log_text.starts_with("<6>ulvane-backup-agent: poll failed: ")) << log_text;
  EXPECT_TRUE(log_text.ends_with(": operation cancelled\n")) << log_text;
  EXPECT_EQ(log_text.find('\n'), log_text.size() - 1) << log_text;
}

}  // namespace
}  // namespace ulvane::agent
