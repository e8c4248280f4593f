// The forced-command lines, proved with the real programs: the agent (running as the storage
// user) writes its block into the authorized_keys file of an sshd started for the test, and real
// ssh and borg clients find each key confined to `borg serve` on its own repository, with
// append-only and quota where asked, until the next desired state takes the key away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ssh_host.h"

namespace ulvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

int64_t SegmentBytes(const std::string& repository) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(repository + "/data", ec)) {
    if (entry.is_regular_file()) total += static_cast<int64_t>(entry.file_size());
  }
  return total;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class SshBorgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: to add a user and start sshd";
    const std::string why = host_.Start();
    ASSERT_TRUE(why.empty()) << "cannot set up sshd, the test user and the agent: " << why;
    started_ = true;
  }

  void TearDown() override {
    if (!started_) return;
    ExpectOutsideLineWorks();
    EXPECT_EQ(host_.StopAgent(), 0) << "the agent did not stop cleanly on SIGTERM; its log:\n"
                                    << host_.AgentLog();
  }

  // Serves the next desired state, waits until the agent has applied it, and checks that the
  // host's own line outside the block still works after the rewrite.
  void Publish(const std::vector<Repo>& repositories,
               const std::vector<std::string>& destroy = {}) {
    std::string why;
    ASSERT_TRUE(host_.Publish(repositories, destroy, &why)) << why;
    ExpectOutsideLineWorks();
  }

  void ExpectOutsideLineWorks() {
    const Outcome o = host_.Ssh(host_.outside_key(), {}, {"true"});
    EXPECT_EQ(o.code, 0) << "the unrelated key line stopped working: " << o.Describe();
    EXPECT_THAT(o.output, HasSubstr(SshHost::kOutsideMarker));
  }

  // Connects without a command. When the key gets in, its forced `borg serve` runs and ends at
  // once on the empty input with a message of its own.
  void ExpectGetsIn(const Key& key) {
    const Outcome o = host_.Ssh(key, {}, {});
    EXPECT_THAT(o.output, HasSubstr("Got connection close before repository was opened"))
        << "key " << key.name << ": " << o.Describe() << "\nsshd log:\n"
        << host_.SshdLog();
  }

  void ExpectShutOut(const Key& key) {
    const Outcome o = host_.Ssh(key, {}, {});
    EXPECT_EQ(o.code, 255) << "key " << key.name << ": " << o.Describe();
    EXPECT_THAT(o.output, HasSubstr("Permission denied (publickey)")) << "key " << key.name;
  }

  Key NewKey(const std::string& name) {
    Key key = host_.MakeKey(name);
    EXPECT_FALSE(key.public_text.empty()) << "ssh-keygen failed for " << name;
    return key;
  }

  SshHost host_;
  bool started_ = false;
};

TEST_F(SshBorgTest, KeyReachesOnlyItsOwnRepositoryAndNothingElse) {
  const Key laptop = NewKey("laptop");
  const Key neighbour = NewKey("neighbour");
  ASSERT_NO_FATAL_FAILURE(Publish({{"alpha", "active", {}, {{&laptop, "normal"}}},
                                   {"beta", "active", {}, {{&neighbour, "normal"}}}}));

  // The agent made the directories and rewrote the file as the storage user, which sshd insists on.
  for (const auto& [path, mode] : {std::pair{host_.RepoPath("alpha"), 0700u},
                                   {host_.RepoPath("beta"), 0700u},
                                   {host_.authorized_keys(), 0600u}}) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, host_.uid()) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }

  const std::string alpha = host_.RepoUrl("alpha");
  const std::string data = host_.MakeRandomData("first", 200'000);
  Outcome o = host_.Borg(laptop, {"init", "--encryption", "none", alpha});
  ASSERT_EQ(o.code, 0) << o.Describe();
  o = host_.Borg(laptop, {"create", alpha + "::first-archive", data});
  ASSERT_EQ(o.code, 0) << o.Describe();
  o = host_.Borg(laptop, {"list", "--short", alpha});
  ASSERT_EQ(o.code, 0) << o.Describe();
  EXPECT_THAT(o.output, HasSubstr("first-archive"));

  // Any other path is refused by borg serve, whatever way the client spells it.
  struct OtherPath {
    const char* what;
    std::string url;
    std::string dir;
  };
  const std::vector<OtherPath> others = {
      {"the neighbouring repository", host_.RepoUrl("beta"), host_.RepoPath("beta")},
      {"the neighbour reached through ..", host_.RepoUrl("alpha/../beta"), host_.RepoPath("beta")},
      {"a new repository beside it", host_.RepoUrl("gamma"), host_.RepoPath("gamma")},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    o = host_.Borg(laptop, {"init", "--encryption", "none", other.url});
    EXPECT_NE(o.code, 0) << o.Describe();
    EXPECT_THAT(o.output, HasSubstr("Repository path not allowed")) << o.Describe();
    EXPECT_FALSE(Exists(other.dir + "/config")) << "a repository was made at " << other.dir;
  }

  // No command of the client's choosing and no shell: the forced borg serve runs instead. The
  // marker only appears when a shell evaluates the arithmetic.
  o = host_.Ssh(laptop, {}, {"echo e2e-$((6*7))-command"});
  EXPECT_THAT(o.output, Not(HasSubstr("e2e-42-command"))) << o.Describe();
  EXPECT_THAT(o.output, HasSubstr("borg")) << o.Describe();
  o = host_.Ssh(laptop, {"-tt"}, {}, "echo e2e-$((6*7))-shell\nexit\n");
  EXPECT_THAT(o.output, Not(HasSubstr("e2e-42-shell"))) << o.Describe();
  EXPECT_THAT(o.output, HasSubstr("PTY allocation request failed")) << o.Describe();

  // No forwarding. The same stdio forwarding (the channel -L opens too) works for the host's own
  // unrestricted line and reaches sshd's greeting, so the refusal comes from the key line.
  const std::string target = "127.0.0.1:" + std::to_string(host_.port());
  o = host_.Ssh(host_.outside_key(), {"-W", target}, {});
  EXPECT_THAT(o.output, HasSubstr("SSH-2.0-OpenSSH")) << "control: " << o.Describe();
  o = host_.Ssh(laptop, {"-W", target}, {});
  EXPECT_EQ(o.code, 255) << o.Describe();
  EXPECT_THAT(o.output, HasSubstr("administratively prohibited")) << o.Describe();
  EXPECT_THAT(o.output, Not(HasSubstr("SSH-2.0-OpenSSH"))) << o.Describe();
  o = host_.Ssh(laptop, {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "127.0.0.1:0:" + target},
                {});
  EXPECT_EQ(o.code, 255) << o.Describe();
  EXPECT_THAT(o.output, HasSubstr("remote port forwarding failed")) << o.Describe();
}

TEST_F(SshBorgTest, AppendOnlyKeyCannotShrinkItsRepository) {
  const Key writer = NewKey("writer");
  const Key appender = NewKey("appender");
  ASSERT_NO_FATAL_FAILURE(Publish({{"plain", "active", {}, {{&writer, "normal"}}},
                                   {"keep-all", "active", {}, {{&appender, "append_only"}}}}));

  // The normal key runs the same steps and does free the space: the comparison that shows the
  // append-only line, not the steps, keeps the data.
  struct Case {
    const char* directory;
    const Key* key;
    bool shrinks;
  };
  for (const Case& c : {Case{"plain", &writer, true}, Case{"keep-all", &appender, false}}) {
    SCOPED_TRACE(c.directory);
    const std::string url = host_.RepoUrl(c.directory);
    const std::string one = host_.MakeRandomData(std::string(c.directory) + "-one", 1'000'000);
    const std::string two = host_.MakeRandomData(std::string(c.directory) + "-two", 1'000'000);
    Outcome o = host_.Borg(*c.key, {"init", "--encryption", "none", url});
    ASSERT_EQ(o.code, 0) << o.Describe();
    o = host_.Borg(*c.key, {"create", url + "::one-archive", one});
    ASSERT_EQ(o.code, 0) << o.Describe();
    o = host_.Borg(*c.key, {"create", url + "::two-archive", two});
    ASSERT_EQ(o.code, 0) << o.Describe();
    const int64_t before = SegmentBytes(host_.RepoPath(c.directory));
    ASSERT_GT(before, 2'000'000);

    // Both removals "succeed" and both archives are gone from the client's view.
    o = host_.Borg(*c.key, {"prune", "--keep-last", "1", url});
    EXPECT_EQ(o.code, 0) << o.Describe();
    o = host_.Borg(*c.key, {"delete", url + "::two-archive"});
    EXPECT_EQ(o.code, 0) << o.Describe();
    o = host_.Borg(*c.key, {"list", "--short", url});
    EXPECT_EQ(o.code, 0) << o.Describe();
    EXPECT_THAT(o.output, Not(HasSubstr("-archive"))) << o.Describe();

    o = host_.Borg(*c.key, {"compact", url});
    EXPECT_EQ(o.code, 0) << o.Describe();
    const int64_t after = SegmentBytes(host_.RepoPath(c.directory));
    if (c.shrinks) {
      EXPECT_LT(after, before - 1'500'000) << "before " << before << ", after " << after;
    } else {
      EXPECT_GE(after, before) << "the append-only repository lost segment data";
    }
  }
}

TEST_F(SshBorgTest, QuotaKeyHitsBorgsQuotaError) {
  const Key writer = NewKey("writer");
  // Borg accepts quotas of 10,000,000 bytes and more only.
  ASSERT_NO_FATAL_FAILURE(
      Publish({{"limited", "active", int64_t{10'000'000}, {{&writer, "normal"}}}}));
  const std::string url = host_.RepoUrl("limited");
  Outcome o = host_.Borg(writer, {"init", "--encryption", "none", url});
  ASSERT_EQ(o.code, 0) << o.Describe();
  o = host_.Borg(writer,
                 {"create", url + "::small-archive", host_.MakeRandomData("small", 100'000)});
  ASSERT_EQ(o.code, 0) << "writes within the quota work: " << o.Describe();

  o = host_.Borg(writer,
                 {"create", url + "::large-archive", host_.MakeRandomData("large", 12'000'000)});
  EXPECT_NE(o.code, 0) << o.Describe();
  EXPECT_THAT(o.output, HasSubstr("The storage quota")) << o.Describe();
  EXPECT_THAT(o.output, HasSubstr("has been exceeded")) << o.Describe();

  o = host_.Borg(writer, {"list", "--short", url});
  EXPECT_EQ(o.code, 0) << o.Describe();
  EXPECT_THAT(o.output, HasSubstr("small-archive"));
  EXPECT_THAT(o.output, Not(HasSubstr("large-archive")));
}

TEST_F(SshBorgTest, NextDesiredStateShutsOutRevokedKeys) {
  const Key stays = NewKey("stays");
  const Key leaves = NewKey("leaves");
  const Key suspended = NewKey("suspended");
  const Key retired = NewKey("retired");
  ASSERT_NO_FATAL_FAILURE(
      Publish({{"kept", "active", {}, {{&stays, "normal"}, {&leaves, "normal"}}},
               {"paused", "active", {}, {{&suspended, "normal"}}},
               {"old", "active", {}, {{&retired, "normal"}}}}));
  for (const Key* key : {&stays, &leaves, &suspended, &retired}) ExpectGetsIn(*key);
  for (const auto& [directory, key] : {std::pair{"paused", &suspended}, {"old", &retired}}) {
    const Outcome o = host_.Borg(*key, {"init", "--encryption", "none", host_.RepoUrl(directory)});
    ASSERT_EQ(o.code, 0) << o.Describe();
  }

  ASSERT_NO_FATAL_FAILURE(Publish({{"kept", "active", {}, {{&stays, "normal"}}},
                                   {"paused", "suspended", {}, {{&suspended, "normal"}}}},
                                  {"old"}));
  ExpectGetsIn(stays);
  struct Case {
    const char* why;
    const Key* key;
  };
  for (const Case& c : {Case{"key removed from its repository", &leaves},
                        Case{"repository no longer active", &suspended},
                        Case{"repository dropped and destroyed", &retired}}) {
    SCOPED_TRACE(c.why);
    ExpectShutOut(*c.key);
  }
  EXPECT_FALSE(Exists(host_.RepoPath("old"))) << "the destroyed repository is still there";
  EXPECT_TRUE(Exists(host_.RepoPath("paused") + "/config"))
      << "a suspended repository keeps its data";
}

// An operator who starts the agent as root by hand must not lock every client out: sshd reads the
// file as the storage user, and Borg writes the repositories as that user.
TEST_F(SshBorgTest, AgentRunAsRootLeavesFilesToTheStorageUser) {
  const Key first = NewKey("first");
  const Key later = NewKey("later");
  ASSERT_NO_FATAL_FAILURE(Publish({{"alpha", "active", {}, {{&first, "normal"}}}}));

  ASSERT_EQ(host_.StopAgent(), 0) << host_.AgentLog();
  ASSERT_EQ(host_.StartAgent(/*as_root=*/true), "");
  ASSERT_NO_FATAL_FAILURE(Publish({{"alpha", "active", {}, {{&first, "normal"}}},
                                   {"nested/beta", "active", {}, {{&later, "normal"}}}}));
  EXPECT_EQ(host_.StopAgent(), 0) << "the agent run as root did not stop cleanly; its log:\n"
                                  << host_.AgentLog();

  for (const std::string& path :
       {host_.authorized_keys(), host_.RepoPath("nested"), host_.RepoPath("nested/beta")}) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, host_.uid()) << path;
    EXPECT_EQ(st.st_gid, host_.gid()) << path;
  }
  ExpectGetsIn(first);
  ExpectGetsIn(later);
  const Outcome o =
      host_.Borg(later, {"init", "--encryption", "none", host_.RepoUrl("nested/beta")});
  EXPECT_EQ(o.code, 0) << "borg cannot write a directory the agent made as root: " << o.Describe();

  // Back to the storage user, for the checks every test ends with.
  ASSERT_EQ(host_.StartAgent(/*as_root=*/false), "");
}

// With a destroy delay, the repository the server destroys waits in the trash folder, whole: moved
// back by hand and granted again, Borg opens it with its archives.
class SshBorgDelayTest : public SshBorgTest {
 protected:
  void SetUp() override {
    host_.SetAgentEnv({"ULVANE_BACKUP_DESTROY_DELAY=168h"});
    SshBorgTest::SetUp();
  }
};

TEST_F(SshBorgDelayTest, DestroyedRepositoryComesBackFromTheTrash) {
  const Key owner = NewKey("owner");
  ASSERT_NO_FATAL_FAILURE(Publish({{"web-01", "active", {}, {{&owner, "normal"}}}}));
  const std::string url = host_.RepoUrl("web-01");
  Outcome o = host_.Borg(owner, {"init", "--encryption", "none", url});
  ASSERT_EQ(o.code, 0) << o.Describe();
  o = host_.Borg(owner, {"create", url + "::before-destroy", host_.MakeRandomData("d", 100'000)});
  ASSERT_EQ(o.code, 0) << o.Describe();

  ASSERT_NO_FATAL_FAILURE(Publish({}, {"web-01"}));
  ExpectShutOut(owner);
  EXPECT_FALSE(Exists(host_.RepoPath("web-01")));
  const std::string trash = host_.RepoPath(".ulvane-trash");
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(trash)) {
    entries.push_back(entry.path().filename());
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0], ::testing::MatchesRegex(R"(web-01\.[0-9]{8}T[0-9]{6}Z)"));
  EXPECT_THAT(host_.AgentLog(),
              ::testing::ContainsRegex("moved repository directory web-01 to trash, purged "
                                       "after [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));

  // The operator's restore: the server stops naming it, the folder goes back, the key returns.
  ASSERT_NO_FATAL_FAILURE(Publish({}, {}));
  std::filesystem::rename(trash + "/" + entries[0], host_.RepoPath("web-01"));
  ASSERT_NO_FATAL_FAILURE(Publish({{"web-01", "active", {}, {{&owner, "normal"}}}}));
  o = host_.Borg(owner, {"list", "--short", url});
  EXPECT_EQ(o.code, 0) << o.Describe();
  EXPECT_THAT(o.output, HasSubstr("before-destroy"));
  EXPECT_TRUE(std::filesystem::is_empty(trash));
}

}  // namespace
}  // namespace ulvane::e2e
