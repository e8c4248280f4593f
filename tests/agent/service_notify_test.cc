// The daemon as a service manager sees it: readiness, a status line after each poll, and the
// stop notice, all through the notification socket named by NOTIFY_SOCKET.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "support/notify_socket.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ulvane::testing::SyncServer;
using ulvane::testing::TempDir;

// "2026-12-16T05:12:51Z" for the whole seconds of `t`.
std::string UtcSeconds(std::chrono::system_clock::time_point t) {
  // to_time_t drops the fraction of a second, and gmtime_r renders in UTC whatever the local time
  // zone, so two calls within one second give the same text.
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  // For a four-digit year the format gives 20 characters, well inside the 32-byte buffer.
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

TEST(ServiceNotifyTest, ReadyStatusAndStoppingReachTheManager) {
  TempDir dir;
  ulvane::testing::NotifySocket socket(dir / "notify");
  ASSERT_TRUE(socket.valid()) << socket.path();

  SyncServer server;
  // The two answers line up with the expected messages: the first poll succeeds and applies
  // version 4 (messages[1]), and the second fails with status 500 (messages[2]).
  server.SetAnswers({{200, R"({"desired_version":4,"desired":{}})"}, {500, ""}});
  // This is the child's entire environment. The 100ms interval makes the three messages arrive
  // within moments of start.
  std::vector<std::string> env = {
      "NOTIFY_SOCKET=" + socket.path(),
      "ULVANE_BACKUP_SERVER=" + server.url(),
      "ULVANE_BACKUP_TOKEN=service-test-token",
      "ULVANE_BACKUP_POLL_INTERVAL=100ms",
  };
  std::vector<char*> envp;
  // envp points into the strings of env, so env must stay alive and unchanged until posix_spawn
  // returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = ULVANE_AGENT_BINARY;
  char* argv[] = {binary.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stderr goes to /dev/null, so the daemon's log stays out of the test output. Only
  // the socket is checked.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // This is taken before the spawn, so it is a lower bound for the time of the first successful
  // poll.
  const auto started = std::chrono::system_clock::now();
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::vector<std::string> messages;
  for (int i = 0; i < 3; ++i) messages.push_back(socket.Receive(10s));
  const auto received = std::chrono::system_clock::now();
  ::kill(pid, SIGTERM);
  std::string last;
  // Messages are read until STOPPING=1 or an empty receive. `last` keeps the final message, so a
  // missing stop notice fails at the check of `last`.
  for (std::string m; !(m = socket.Receive(10s)).empty();) {
    last = m;
    if (m == "STOPPING=1") break;
  }
  int status = 0;
  // This reaps the child so its exit status can be checked, and it fails unless that exact pid was
  // waited for.
  ASSERT_EQ(::syscall(SYS_wait4, pid, &status, 0, nullptr), pid);

  EXPECT_EQ(messages[0], "READY=1");
  EXPECT_EQ(messages[1], "STATUS=last poll ok; applied version 4");
  // The failed poll names its error and when the last poll succeeded: the first one.
  const std::string failed = "STATUS=poll failed: http 500; last good poll ";
  ASSERT_TRUE(messages[2].starts_with(failed)) << messages[2];
  const std::string last_good = messages[2].substr(failed.size());
  // Timestamps of one fixed format sort as text in time order, so equal length makes the two
  // string comparisons below real time bounds.
  EXPECT_EQ(last_good.size(), UtcSeconds(started).size()) << last_good;
  EXPECT_GE(last_good, UtcSeconds(started));
  // Both bounds are truncated to whole seconds the same way, so a poll finishing within the same
  // second as `received` still passes.
  EXPECT_LE(last_good, UtcSeconds(received));
  EXPECT_EQ(last, "STOPPING=1");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
