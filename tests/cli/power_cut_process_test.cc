// The power cut of the atomic replacement's own test (tests/sys/power_cut_test.cc), with the real
// daemon doing the writing: authorized_keys lives on a loop-mounted ext4 image (noauto_da_alloc,
// commit=60), each poll applies a new state, and as soon as the daemon reports the poll done the
// backing image is copied without any sync and the copy mounted, replaying its journal. What a
// reboot would find must be the whole file the poll wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/mounts.h"
#include "support/notify_socket.h"
#include "support/spawn.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"

namespace ulvane::cli {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

testing::PrivateMounts& private_mounts = testing::UsePrivateMounts();

const std::string kOutside = "ssh-ed25519 AAAAoutside admin@host\n";

TEST(PowerCutProcessTest, EveryPollsFileSurvivesACutRightAfterThePoll) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts an ext4 image on a loop device";
  ASSERT_EQ(private_mounts.error(), "") << "cannot keep the test's mounts to itself";
  TempDir work;
  const std::string image = work / "fs.img";
  const std::string live = work / "live";
  const std::string replayed = work / "replayed";
  ASSERT_EQ(::mkdir(live.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(replayed.c_str(), 0700), 0);
  ASSERT_EQ(testing::MakeExt4Image(image, 16), "");
  testing::Mount mount;
  testing::Mount::Ext4Image(mount, image, live, "noauto_da_alloc,commit=60");
  ASSERT_EQ(mount.error(), "") << "the power-cut test needs a loop-mounted ext4 image";
  const std::string keys = live + "/ssh/authorized_keys";
  ASSERT_EQ(::mkdir((live + "/ssh").c_str(), 0700), 0);
  testing::WriteFile(keys, kOutside);
  {
    const int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::syncfs(fd), 0);
    ::close(fd);
  }

  // Version n grants n keys: every poll rewrites the file, a little longer each time.
  std::atomic<int> version{1};
  testing::SyncServer server;
  server.SetHandler([&](const testing::SyncServer::Request&) {
    const int n = version.load();
    std::string key_list;
    for (int i = 1; i <= n; ++i) {
      key_list += fmt::format(
          R"({}{{"name":"k{}","access_mode":"normal","public_key":"ssh-ed25519 AAAAkey{}"}})",
          i > 1 ? "," : "", i, i);
    }
    return testing::SyncServer::Answer{
        200,
        fmt::format(
            R"({{"desired_version":{},"desired":{{"repo_root":"{}","authorized_keys_path":"{}",)"
            R"("repositories":[{{"directory":"web-01","state":"active","keys":[{}]}}]}}}})",
            n, live + "/repos", keys, key_list)};
  });

  testing::NotifySocket notify(work / "notify");
  ASSERT_TRUE(notify.valid());
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  const pid_t agent = testing::StartProgram(
      {ULVANE_AGENT_BINARY, "--server", server.url(), "--token", "abc", "--poll-interval", "1h"},
      work / "agent.log");
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_GT(agent, 0);
  // Ends the daemon also when an assertion returns early, before the mounts go.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      EXPECT_EQ(testing::WaitProgram(pid).code, 0);
    }
  } stop{agent};
  const auto next_status = [&] {
    for (std::string m; !(m = notify.Receive(20s)).empty();) {
      if (m.starts_with("STATUS=")) return m.substr(7);
    }
    return std::string();
  };

  constexpr int kCuts = 5;
  int survived = 0;
  for (int cut = 1; cut <= kCuts; ++cut) {
    SCOPED_TRACE(cut);
    if (cut > 1) {
      version = cut;
      ::kill(agent, SIGHUP);
    }
    ASSERT_EQ(next_status(), fmt::format("last poll ok; applied version {}", cut))
        << ReadFile(work / "agent.log");
    const std::string written = ReadFile(keys);
    const std::string copy = work / "copy.img";
    ASSERT_EQ(testing::CopyWithoutSync(image, copy), "");
    ASSERT_TRUE(written.starts_with(kOutside) &&
                written.find(fmt::format("AAAAkey{} ", cut)) != std::string::npos)
        << written;

    testing::Mount after;
    testing::Mount::Ext4Image(after, copy, replayed, "");
    ASSERT_EQ(after.error(), "") << "mounting the copy (journal replay)";
    const std::string found = ReadFile(replayed + "/ssh/authorized_keys");
    EXPECT_EQ(found, written) << "what the poll wrote did not survive the cut";
    EXPECT_EQ(testing::Names(replayed + "/ssh"), std::vector<std::string>{"authorized_keys"});
    if (found == written) ++survived;
    ASSERT_EQ(after.Unmount(), "");
  }
  std::printf("agent power cuts: %d of %d survived whole\n", survived, kCuts);
}

}  // namespace
}  // namespace ulvane::cli
