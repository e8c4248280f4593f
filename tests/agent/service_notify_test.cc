// The daemon as a service manager sees it: readiness, a status line after each poll, and the
// stop notice, all through the notification socket named by NOTIFY_SOCKET.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "support/sync_server.h"
#include "support/temp_dir.h"

namespace {

using ulvane::testing::SyncServer;
using ulvane::testing::TempDir;

// "2026-12-16T05:12:51Z" for the whole seconds of `t`.
std::string UtcSeconds(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Receives one datagram, or "" after `ms` milliseconds.
std::string Receive(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, ms) != 1) return "";
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST(ServiceNotifyTest, ReadyStatusAndStoppingReachTheManager) {
  TempDir dir;
  const std::string socket_path = dir / "notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  socket_path.copy(addr.sun_path, socket_path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  SyncServer server;
  server.SetAnswers({{200, R"({"desired_version":4,"desired":{}})"}, {500, ""}});
  std::vector<std::string> env = {
      "NOTIFY_SOCKET=" + socket_path,
      "ULVANE_BACKUP_SERVER=" + server.url(),
      "ULVANE_BACKUP_TOKEN=service-test-token",
      "ULVANE_BACKUP_POLL_INTERVAL=100ms",
  };
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = ULVANE_AGENT_BINARY;
  char* argv[] = {binary.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto started = std::chrono::system_clock::now();
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::vector<std::string> messages;
  for (int i = 0; i < 3; ++i) messages.push_back(Receive(fd, 10000));
  const auto received = std::chrono::system_clock::now();
  ::kill(pid, SIGTERM);
  std::string last;
  for (std::string m; !(m = Receive(fd, 10000)).empty();) {
    last = m;
    if (m == "STOPPING=1") break;
  }
  int status = 0;
  ASSERT_EQ(::syscall(SYS_wait4, pid, &status, 0, nullptr), pid);
  ::close(fd);

  EXPECT_EQ(messages[0], "READY=1");
  EXPECT_EQ(messages[1], "STATUS=last poll ok; applied version 4");
  // The failed poll names its error and when the last poll succeeded: the first one.
  const std::string failed = "STATUS=poll failed: http 500; last good poll ";
  ASSERT_TRUE(messages[2].starts_with(failed)) << messages[2];
  const std::string last_good = messages[2].substr(failed.size());
  EXPECT_EQ(last_good.size(), UtcSeconds(started).size()) << last_good;
  EXPECT_GE(last_good, UtcSeconds(started));
  EXPECT_LE(last_good, UtcSeconds(received));
  EXPECT_EQ(last, "STOPPING=1");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
