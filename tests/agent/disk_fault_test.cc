// Polls against a real server while the disk under the agent fails: a full tmpfs (out of bytes,
// out of inodes), read-only bind mounts, an authorized_keys file that is itself a mount point.
// Each poll that meets the fault fails with the system's reason, leaves the file it could not
// replace byte for byte as it was and no temporary file; once the fault is gone the next poll
// applies the same state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "support/agent_config.h"
#include "support/mounts.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"

namespace ulvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentTestConfig;
using testing::Names;
using testing::ReadFile;
using testing::TempDir;

testing::PrivateMounts& private_mounts = testing::UsePrivateMounts();

const std::string kOutside = "ssh-ed25519 AAAAoutside admin@host\n";

// Fills the file system holding `dir` with files named fill-<n>: with `bytes` one file until a
// write fails, else empty files until creating one fails. The error that ended it (ENOSPC) is
// returned, or 0 when it never came.
int Fill(const std::string& dir, bool bytes) {
  const std::string block(4096, 'x');
  for (int n = 0; n < 100000; ++n) {
    const std::string path = dir + "/fill-" + std::to_string(n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    if (!bytes) {
      ::close(fd);
      continue;
    }
    for (int i = 0; i < 100000; ++i) {
      if (::write(fd, block.data(), block.size()) < 0) {
        const int err = errno;
        ::close(fd);
        return err;
      }
    }
    ::close(fd);
  }
  return 0;
}

void RemoveFill(const std::string& dir) {
  for (const auto& name : Names(dir)) {
    if (name.starts_with("fill-")) ::unlink((dir + "/" + name).c_str());
  }
}

class DiskFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts tmpfs and bind mounts";
    ASSERT_EQ(private_mounts.error(), "") << "cannot keep the test's mounts to itself";
  }
};

struct Scene {
  TempDir dir;
  std::string ssh = dir / "ssh";
  std::string keys = dir / "ssh/authorized_keys";
  std::string repos = dir / "repos";
  // Mounts come after the directory, so they go first.
  testing::Mount mount;
  testing::SyncServer server;
  std::atomic<int> version{1};

  Scene() {
    EXPECT_EQ(::mkdir(ssh.c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(repos.c_str(), 0700), 0);
    server.SetHandler([this](const testing::SyncServer::Request&) {
      return testing::SyncServer::Answer{200, Desired(version.load())};
    });
  }
  // Version n grants key k<n> and has the repositories web-01 .. web-<n>.
  std::string Desired(int n) const {
    std::string repositories;
    for (int i = 1; i <= n; ++i) {
      if (i > 1) repositories += ",";
      repositories += fmt::format(
          R"({{"directory":"web-{:02}","state":"active","keys":[{{"name":"k{}","access_mode":"normal","public_key":"ssh-ed25519 AAAAkey{}"}}]}})",
          i, n, n);
    }
    return fmt::format(
        R"({{"desired_version":{},"desired":{{"repo_root":"{}","authorized_keys_path":"{}","repositories":[{}]}}}})",
        n, repos, keys, repositories);
  }
};

TEST_F(DiskFaultTest, PollFailsCleanlyAndRecoversOnceTheFaultIsGone) {
  struct Case {
    std::string name;
    // Mounts the file system that is to fail, before the first poll; null for none.
    std::function<std::string(Scene&)> prepare;
    // Makes the fault: mounts over scene.ssh or scene.repos. "" when it worked, else why not.
    std::function<std::string(Scene&)> fault;
    // The expected error after "apply desired version 2: ", a regular expression; SSH and REPOS
    // stand for the directories.
    std::string error;
    std::function<std::string(Scene&)> clear;
    bool keys_fault;  // the fault is where the keys are (else where the repositories are)
  };
  const auto tmpfs = [](std::string Scene::*where, std::string options) {
    return [where, options](Scene& s) {
      testing::Mount::Tmpfs(s.mount, s.*where, options);
      return s.mount.error();
    };
  };
  const auto fill = [](std::string Scene::*where, bool bytes) {
    return [where, bytes](Scene& s) {
      const int err = Fill(s.*where, bytes);
      return err == ENOSPC ? std::string() : "filling gave " + std::string(std::strerror(err));
    };
  };
  const auto remove_fill = [](std::string Scene::*where) {
    return [where](Scene& s) {
      RemoveFill(s.*where);
      return std::string();
    };
  };
  const auto read_only = [](std::string Scene::*where) {
    return [where](Scene& s) {
      testing::Mount::Bind(s.mount, s.*where, s.*where, true);
      return s.mount.error();
    };
  };
  const auto writable = [](Scene& s) { return s.mount.SetReadOnly(false); };
  const std::string rename =
      "rename SSH/authorized_keys\\.ulvane-backup\\.[0-9]+ to "
      "SSH/authorized_keys: ";
  const Case cases[] = {
      // The keys' file system is full: the temporary file gets no data, or is not even made.
      {"keys out of bytes", tmpfs(&Scene::ssh, "size=64k,mode=0700"), fill(&Scene::ssh, true),
       "write temp file: no space left on device", remove_fill(&Scene::ssh), true},
      {"keys out of inodes", tmpfs(&Scene::ssh, "size=1m,nr_inodes=16,mode=0700"),
       fill(&Scene::ssh, false), "create temp file in SSH: no space left on device",
       remove_fill(&Scene::ssh), true},
      {"keys read-only", nullptr, read_only(&Scene::ssh),
       "create temp file in SSH: read-only file system", writable, true},
      // A file that is a mount point cannot be renamed over.
      {"keys file bind-mounted", nullptr,
       [](Scene& s) {
         testing::WriteFile(s.dir / "keys-source", ReadFile(s.keys));
         testing::Mount::Bind(s.mount, s.dir / "keys-source", s.keys);
         return s.mount.error();
       },
       rename + "device or resource busy", [](Scene& s) { return s.mount.Unmount(); }, true},
      {"repositories out of inodes", tmpfs(&Scene::repos, "size=1m,nr_inodes=16,mode=0700"),
       fill(&Scene::repos, false),
       "create repository directory REPOS/web-02: no space left on device",
       remove_fill(&Scene::repos), false},
      {"repositories read-only", nullptr, read_only(&Scene::repos),
       "create repository directory REPOS/web-02: read-only file system", writable, false},
  };
  int survived = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    Scene scene;
    if (c.prepare) {
      ASSERT_EQ(c.prepare(scene), "") << "cannot mount the file system that is to fail";
    }
    testing::WriteFile(scene.keys, kOutside);
    base::StringWriter log;
    base::Context ctx;
    Agent agent(AgentTestConfig(scene.server.url()), log);
    ASSERT_TRUE(agent.Poll(ctx)) << log.text();
    ASSERT_EQ(agent.applied_version(), 1);

    ASSERT_EQ(c.fault(scene), "") << "cannot set up the fault";
    const std::string old_keys = ReadFile(scene.keys);
    const auto old_ssh = Names(scene.ssh);
    const auto old_repos = Names(scene.repos);
    scene.version = 2;
    const auto failed = agent.Poll(ctx);
    ASSERT_FALSE(failed) << log.text();
    std::string want = "apply desired version 2: " + c.error;
    for (const auto& [token, path] :
         {std::pair{std::string("SSH"), scene.ssh}, std::pair{std::string("REPOS"), scene.repos}}) {
      for (size_t at; (at = want.find(token)) != std::string::npos;) {
        want.replace(at, token.size(), path);
      }
    }
    EXPECT_TRUE(std::regex_match(failed.error().message(), std::regex(want)))
        << failed.error().message() << "\nwant: " << want;
    EXPECT_EQ(agent.applied_version(), 1);
    if (c.keys_fault) {
      EXPECT_EQ(ReadFile(scene.keys), old_keys);
      EXPECT_EQ(Names(scene.ssh), old_ssh) << "a temporary file was left";
    } else {
      EXPECT_EQ(Names(scene.repos), old_repos);
      // A revoked key must not wait for a directory: the keys were written all the same.
      EXPECT_NE(ReadFile(scene.keys).find("AAAAkey2"), std::string::npos);
    }

    ASSERT_EQ(c.clear(scene), "") << "cannot clear the fault";
    ASSERT_TRUE(agent.Poll(ctx)) << log.text();
    EXPECT_EQ(agent.applied_version(), 2);
    const std::string keys = ReadFile(scene.keys);
    EXPECT_TRUE(keys.starts_with(kOutside)) << keys;
    EXPECT_NE(keys.find("ssh-ed25519 AAAAkey2 "), std::string::npos) << keys;
    std::vector<std::string> ssh_names;
    for (const auto& name : Names(scene.ssh)) {
      if (!name.starts_with("fill-")) ssh_names.push_back(name);
    }
    EXPECT_EQ(ssh_names, std::vector<std::string>{"authorized_keys"});
    struct stat st {};
    EXPECT_EQ(::stat((scene.repos + "/web-02").c_str(), &st), 0);
    if (!::testing::Test::HasFailure()) ++survived;
    std::printf("%s: %.2f s\n", c.name.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("disk faults survived: %d of %zu\n", survived, std::size(cases));
}

}  // namespace
}  // namespace ulvane::agent
