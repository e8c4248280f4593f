#include "agent/agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "apply/key_fingerprint.h"
#include "support/agent_config.h"
#include "support/answer_gate.h"
#include "support/manual_clock.h"
#include "support/ssh_keygen.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"
#include "support/watched_log.h"

namespace ulvane::agent {
namespace {

using namespace std::chrono_literals;
using ulvane::testing::AgentTestConfig;
using ulvane::testing::ReadFile;
using ulvane::testing::SyncServer;
using ulvane::testing::TempDir;
using ulvane::testing::WriteFile;

// The start of every request body: the version this build reports.
const std::string kVersionField = R"({"agent_version":")" + std::string(kVersion) + "\",";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "log ends without a newline";
  return lines;
}

TEST(WaitTest, BackOffRanges) {
  struct Case {
    base::Duration interval;
    int failures;
    base::Duration lo, hi;
  } cases[] = {
      {15s, 0, 13500ms, 16500ms}, {15s, 1, 27s, 33s},     {15s, 2, 54s, 66s},
      {15s, 3, 108s, 132s},       {15s, 4, 216s, 264s},   {15s, 5, 270s, 330s},
      {15s, 50, 270s, 330s},      {10min, 0, 270s, 330s}, {4min, 1, 270s, 330s},
      {4min, 0, 216s, 264s},
  };
  base::StringWriter log;
  for (const auto& c : cases) {
    auto cfg = AgentTestConfig("http://127.0.0.1:1");
    cfg.poll_interval = c.interval;
    Agent agent(cfg, log);
    base::Duration seen_min = base::Duration::max(), seen_max = base::Duration::min();
    for (int i = 0; i < 2000; ++i) {
      const base::Duration w = agent.Wait(c.failures);
      ASSERT_GE(w, c.lo) << base::FormatDuration(c.interval) << " failures=" << c.failures;
      ASSERT_LE(w, c.hi) << base::FormatDuration(c.interval) << " failures=" << c.failures;
      seen_min = std::min(seen_min, w);
      seen_max = std::max(seen_max, w);
    }
    // The jitter spreads over the range instead of sitting at one value.
    EXPECT_GT(seen_max - seen_min, (c.hi - c.lo) / 2) << base::FormatDuration(c.interval);
  }
  EXPECT_EQ(log.text(), "");
}

TEST(PollTest, FirstRequestIsVersionAndNullAppliedVersion) {
  SyncServer server;
  base::StringWriter log;
  Agent agent(AgentTestConfig(server.url() + "//"), log);
  base::Context ctx;
  ASSERT_TRUE(agent.Poll(ctx));
  ASSERT_TRUE(agent.Poll(ctx));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/api/backup/sync");
    EXPECT_EQ(r.body, kVersionField + R"("applied_version":null})");
    EXPECT_EQ(r.authorization, "Bearer secret-token-for-tests");
    EXPECT_EQ(r.content_type, "application/json");
  }
  EXPECT_EQ(log.text(), "");
}

TEST(PollTest, ReportWantedBeforeAnyScanSendsNoSecondRequest) {
  SyncServer server;
  server.SetAnswers({{200, R"({"desired_version":7,"want_report":true})"}});
  base::StringWriter log;
  Agent agent(AgentTestConfig(server.url()), log);
  base::Context ctx;
  ASSERT_TRUE(agent.Poll(ctx));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(agent.applied_version().has_value());
}

// A fixture with a repository root and an authorized_keys file under a temporary directory.
class CycleTest : public ::testing::Test {
 protected:
  std::string Desired(int version, const std::string& extra_repo = "",
                      const std::string& destroy = "") {
    return fmt::format(
        R"({{"desired_version":{},"desired":{{"repo_root":"{}","authorized_keys_path":"{}",)"
        R"("repositories":[{{"directory":"web-01","kind":"borg","state":"active","quota_bytes":20000000,)"
        R"("keys":[{{"name":"laptop","access_mode":"append_only","public_key":"ssh-ed25519 AAAAC3 me@laptop"}}]}},)"
        R"({{"directory":"db-01","state":"active","keys":[{{"name":"db","access_mode":"normal","public_key":"ssh-ed25519 AAAAdb"}}]}}{}],)"
        R"("destroy":[{}]}}}})",
        version, root(), keys(), extra_repo, destroy);
  }
  std::string root() const { return root_.empty() ? dir_ / "repos" : root_; }
  std::string keys() const { return dir_ / "authorized_keys"; }

  // Hands the agent clock_, on which the rescan interval passes only when the test says so.
  void UseManualClock(Agent& agent) {
    agent.UseMonotonicClock([this] { return clock_.Now(); });
  }
  // One poll once the rescan interval of TestConfig has passed: it reconciles and rescans.
  [[nodiscard]] base::Status PollWhenRescanDue(Agent& agent) {
    clock_.Advance(kRescanInterval);
    return agent.Poll(ctx_);
  }
  // Changes the key of the line "db" in the managed block by hand.
  void EditKeysByHand() {
    std::string text = ReadFile(keys());
    text.replace(text.find("AAAAdb"), 6, "AAAAevil");
    WriteFile(keys(), text);
  }

  static constexpr base::Duration kRescanInterval = 10min;  // TestConfig's

  TempDir dir_;
  std::string root_;  // when set, the repository root instead of <dir_>/repos
  testing::ManualClock clock_;
  SyncServer server_;
  base::StringWriter log_;
  base::Context ctx_;
};

const char* const kBlock =
    "# BEGIN ulvane-backup-agent \u2014 managed block, do not edit\n"
    "command=\"borg serve --restrict-to-repository %R/db-01\",restrict ssh-ed25519 AAAAdb "
    "ulvane-backup:db-01/db\n"
    "command=\"borg serve --restrict-to-repository %R/web-01 --append-only --storage-quota "
    "20000000\",restrict ssh-ed25519 AAAAC3 me@laptop ulvane-backup:web-01/laptop\n"
    "# END ulvane-backup-agent\n";

std::string ExpectedBlock(const std::string& root) {
  std::string block = kBlock;
  for (size_t at; (at = block.find("%R")) != std::string::npos;) block.replace(at, 2, root);
  return block;
}

TEST_F(CycleTest, AppliesReconcilesRescansAndReportsOnRequest) {
  WriteFile(keys(), "ssh-rsa AAAAother admin@host\n");
  ASSERT_EQ(::mkdir(root().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root() + "/old").c_str(), 0700), 0);
  WriteFile(root() + "/old/data", "x");

  std::atomic<int> polls{0};
  server_.SetHandler([&](const SyncServer::Request&) -> SyncServer::Answer {
    const int n = ++polls;
    if (n == 1) return {200, Desired(42, "", R"("old")")};
    if (n == 2) return {200, R"({"want_report":true})"};
    return {200, R"({"desired_version":42})"};
  });

  Agent agent(AgentTestConfig(server_.url()), log_);
  // Poll 1: nothing applied or scanned yet; the answer carries the desired state.
  ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
  EXPECT_EQ(log_.text(),
            "ulvane-backup-agent: created 2 repository directories\n"
            "ulvane-backup-agent: destroyed 1 repositories on explicit instruction\n"
            "ulvane-backup-agent: created repository directory web-01\n"
            "ulvane-backup-agent: created repository directory db-01\n"
            "ulvane-backup-agent: granted key db (SHA256:?) on db-01: normal, no quota\n"
            "ulvane-backup-agent: granted key laptop (SHA256:?) on web-01: append-only, quota "
            "20000000\n"
            "ulvane-backup-agent: destroyed repository directory old\n");
  EXPECT_EQ(agent.applied_version(), 42);
  EXPECT_TRUE(std::filesystem::is_directory(root() + "/web-01"));
  EXPECT_TRUE(std::filesystem::is_directory(root() + "/db-01"));
  EXPECT_FALSE(std::filesystem::exists(root() + "/old"));
  EXPECT_EQ(ReadFile(keys()), "ssh-rsa AAAAother admin@host\n" + ExpectedBlock(root()));
  struct stat st {};
  ASSERT_EQ(::stat(keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Poll 2: the new state makes a rescan due at once; the digest travels, the server asks for
  // the report and gets it in a second request.
  log_.clear();
  ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
  EXPECT_EQ(log_.text(), "");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string digest = agent.observed_hash();
  ASSERT_EQ(digest.size(), 71u);
  EXPECT_EQ(requests[1].body,
            kVersionField + R"("applied_version":42,"observed_hash":")" + digest + "\"}");
  EXPECT_EQ(requests[2].body.rfind(kVersionField + R"("applied_version":42,"observed_hash":")" +
                                       digest + R"(","observed":{"hostname":)",
                                   0),
            0u)
      << requests[2].body;
  EXPECT_NE(
      requests[2].body.find(
          R"("authorized_keys_drift":false,"repositories":[{"directory":"db-01","exists":true)"),
      std::string::npos)
      << requests[2].body;

  // Poll 3: no rescan due; the same digest, no report asked, nothing read or written.
  ASSERT_TRUE(agent.Poll(ctx_));
  requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].body, requests[1].body);
}

TEST_F(CycleTest, HandEditedBlockIsCorrectedAndReportedOnce) {
  server_.SetAnswers({{200, Desired(1)}, {200, "{}"}});
  Agent agent(AgentTestConfig(server_.url()), log_);
  UseManualClock(agent);
  ASSERT_TRUE(agent.Poll(ctx_));  // apply
  ASSERT_TRUE(agent.Poll(ctx_));  // reconcile (no drift) and first scan
  EXPECT_FALSE(agent.observed()->authorized_keys_drift);
  const std::string before = agent.observed_hash();

  EditKeysByHand();

  log_.clear();
  ASSERT_TRUE(PollWhenRescanDue(agent));
  // "AAAAevil" decodes, "AAAAdb" does not.
  EXPECT_EQ(log_.text(),
            "ulvane-backup-agent: authorized_keys had been modified outside ulvane-backup-agent; "
            "corrected\n"
            "ulvane-backup-agent: revoked key db (" +
                apply::KeyFingerprint("ssh-ed25519 AAAAevil") +
                ") on db-01\n"
                "ulvane-backup-agent: granted key db (SHA256:?) on db-01: normal, no quota\n");
  EXPECT_EQ(ReadFile(keys()), ExpectedBlock(root()));
  EXPECT_TRUE(agent.observed()->authorized_keys_drift);
  EXPECT_NE(agent.observed_hash(), before);

  log_.clear();
  ASSERT_TRUE(PollWhenRescanDue(agent));
  EXPECT_EQ(log_.text(), "");
  EXPECT_FALSE(agent.observed()->authorized_keys_drift);
  EXPECT_EQ(agent.observed_hash(), before);

  // A removed block, or a deleted file, is written back without a drift report; its keys are
  // granted anew.
  std::filesystem::remove(keys());
  ASSERT_TRUE(PollWhenRescanDue(agent));
  EXPECT_EQ(log_.text(),
            "ulvane-backup-agent: granted key db (SHA256:?) on db-01: normal, no quota\n"
            "ulvane-backup-agent: granted key laptop (SHA256:?) on web-01: append-only, quota "
            "20000000\n");
  EXPECT_EQ(ReadFile(keys()), ExpectedBlock(root()));
  EXPECT_FALSE(agent.observed()->authorized_keys_drift);
}

// The rescan interval counts on the monotonic clock from the end of the last scan: a poll a
// nanosecond before it has passed neither reconciles nor rescans, the poll when it has passed
// does both, and the count starts again from that scan.
TEST_F(CycleTest, ReconcilesAndRescansExactlyWhenTheIntervalHasPassed) {
  server_.SetAnswers({{200, Desired(1)}, {200, "{}"}});
  Agent agent(AgentTestConfig(server_.url()), log_);
  UseManualClock(agent);
  ASSERT_TRUE(agent.Poll(ctx_));  // apply
  ASSERT_TRUE(agent.Poll(ctx_));  // the state just applied is scanned at once
  const std::string clean_digest = agent.observed_hash();
  ASSERT_FALSE(clean_digest.empty());
  const std::string drift_line =
      "ulvane-backup-agent: authorized_keys had been modified outside ulvane-backup-agent; "
      "corrected\n";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EditKeysByHand();
    log_.clear();
    clock_.Advance(kRescanInterval - 1ns);
    ASSERT_TRUE(agent.Poll(ctx_));
    EXPECT_EQ(log_.text(), "");
    EXPECT_NE(ReadFile(keys()).find("AAAAevil"), std::string::npos);

    clock_.Advance(1ns);
    ASSERT_TRUE(agent.Poll(ctx_));
    EXPECT_TRUE(log_.text().starts_with(drift_line)) << log_.text();
    EXPECT_EQ(ReadFile(keys()), ExpectedBlock(root()));
    // A new scan: it carries the drift.
    EXPECT_TRUE(agent.observed()->authorized_keys_drift);
    EXPECT_NE(agent.observed_hash(), clean_digest);

    // The next scan, an interval later, finds the host clean again.
    ASSERT_TRUE(PollWhenRescanDue(agent));
    EXPECT_EQ(agent.observed_hash(), clean_digest);
  }
}

// The drift found by a reconcile must wait for the next scan that succeeds, not vanish with a
// scan that fails. With no repositories desired the reconcile never looks at the repository
// root, so a regular file put in its place fails the scan alone.
TEST_F(CycleTest, DriftSurvivesAFailedScan) {
  ASSERT_EQ(::mkdir(root().c_str(), 0700), 0);
  const std::string desired = fmt::format(
      R"({{"desired_version":1,"desired":{{"repo_root":"{}","authorized_keys_path":"{}",)"
      R"("repositories":[],"destroy":[]}}}})",
      root(), keys());
  server_.SetAnswers({{200, desired}, {200, "{}"}});
  Agent agent(AgentTestConfig(server_.url()), log_);
  UseManualClock(agent);
  ASSERT_TRUE(agent.Poll(ctx_));  // apply
  ASSERT_TRUE(agent.Poll(ctx_));  // first scan
  EXPECT_EQ(log_.text(), "");
  const std::string clean_digest = agent.observed_hash();
  ASSERT_FALSE(clean_digest.empty());

  std::string text = ReadFile(keys());
  const size_t end = text.find("# END ulvane-backup-agent");
  ASSERT_NE(end, std::string::npos) << text;
  text.insert(end, "ssh-ed25519 AAAAevil intruder\n");
  WriteFile(keys(), text);
  const std::string away = root() + ".away";
  ASSERT_EQ(::rename(root().c_str(), away.c_str()), 0);
  WriteFile(root(), "not a directory");

  log_.clear();
  ASSERT_TRUE(PollWhenRescanDue(agent));  // a failed scan does not fail the poll
  EXPECT_EQ(log_.text(),
            "ulvane-backup-agent: authorized_keys had been modified outside ulvane-backup-agent; "
            "corrected\n"
            "ulvane-backup-agent: scan failed: read repository root " +
                root() + ": not a directory\n");
  EXPECT_EQ(ReadFile(keys()).find("AAAAevil"), std::string::npos);
  EXPECT_TRUE(agent.drift_pending());
  EXPECT_EQ(agent.observed_hash(), clean_digest);

  ASSERT_EQ(::unlink(root().c_str()), 0);
  ASSERT_EQ(::rename(away.c_str(), root().c_str()), 0);
  log_.clear();
  ASSERT_TRUE(PollWhenRescanDue(agent));
  EXPECT_EQ(log_.text(), "");
  EXPECT_TRUE(agent.observed()->authorized_keys_drift);
  EXPECT_FALSE(agent.drift_pending());
  EXPECT_NE(agent.observed_hash(), clean_digest);
  ASSERT_TRUE(PollWhenRescanDue(agent));
  EXPECT_FALSE(agent.observed()->authorized_keys_drift);
  EXPECT_EQ(agent.observed_hash(), clean_digest);
}

// Real keys, so that each line's fingerprint can be held against what ssh-keygen prints.
const std::vector<testing::SshKey>& RealKeys() {
  static TempDir* const dir = new TempDir;  // lives as long as the test program
  static const std::vector<testing::SshKey> keys = {
      testing::MakeSshKey(dir->path(), "laptop", {"ed25519"}),
      testing::MakeSshKey(dir->path(), "desk", {"ecdsa", "-b", "256"}),
      testing::MakeSshKey(dir->path(), "phone", {"ecdsa", "-b", "384"}),
  };
  return keys;
}

// Every change an apply or a reconcile makes to the host gets a line of its own, after the lines
// that sum it up; in a dry run the same lines say "would" and the host stays as it was.
class ChangeLogTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_ / "repos"; }
  std::string keys() const { return dir_ / "authorized_keys"; }

  static api::DesiredKey Key(const testing::SshKey& key, std::string access = "append_only") {
    const std::string name = key.public_key.substr(key.public_key.rfind(' ') + 1);
    return {.name = name.substr(0, name.find('@')),
            .access_mode = std::move(access),
            .public_key = key.public_key};
  }
  static api::DesiredRepository Repo(std::string directory, std::vector<api::DesiredKey> keys,
                                     std::optional<int64_t> quota = 50000000000) {
    return {.directory = std::move(directory),
            .kind = "borg",
            .state = "active",
            .quota_bytes = quota,
            .keys = std::move(keys)};
  }
  api::DesiredState State(std::vector<api::DesiredRepository> repositories,
                          std::vector<std::string> destroy = {}) const {
    return {.repo_root = root(),
            .authorized_keys_path = keys(),
            .repositories = std::move(repositories),
            .destroy = std::move(destroy)};
  }
  static api::SyncResponse Response(const api::DesiredState& desired) {
    return {.desired_version = 1, .want_report = false, .desired = desired};
  }

  // The authorized_keys file and every path below the repository root.
  std::string HostState() const {
    std::string text = std::filesystem::exists(keys()) ? ReadFile(keys()) : "no keys file\n";
    std::vector<std::string> paths;
    if (std::filesystem::exists(root())) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
        paths.push_back(entry.path());
      }
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) text += path + "\n";
    return text;
  }

  TempDir dir_;
};

TEST_F(ChangeLogTest, OneLinePerChange) {
  const auto& real = RealKeys();
  const auto& laptop = real[0];
  const auto& desk = real[1];
  const auto& phone = real[2];
  ASSERT_NE(laptop.fingerprint, desk.fingerprint);
  const auto on = [](const testing::SshKey& key, const std::string& text) {
    const std::string name = key.public_key.substr(key.public_key.rfind(' ') + 1);
    return " key " + name.substr(0, name.find('@')) + " (" + key.fingerprint + ") on " + text;
  };
  const std::string quota = ", quota 50000000000";
  const auto web = [&](std::vector<api::DesiredKey> keys,
                       std::optional<int64_t> quota_bytes = 50000000000) {
    return Repo("web-01", std::move(keys), quota_bytes);
  };

  struct Case {
    std::string name;
    api::DesiredState before;                // in place before the step
    std::function<void()> arrange;           // then done to the host, when set
    std::optional<api::DesiredState> after;  // applied in the step; nullopt: a reconcile
    bool dry_run;
    std::vector<std::string> want;  // the step's lines, without the program's name
  } cases[] = {
      {"first apply",
       State({}),
       nullptr,
       State({web({Key(laptop)})}),
       false,
       {"created 1 repository directories", "created repository directory web-01",
        "granted" + on(laptop, "web-01: append-only" + quota)}},
      {"grant",
       State({web({Key(laptop)})}),
       nullptr,
       State({web({Key(laptop), Key(desk, "normal")})}),
       false,
       {"granted" + on(desk, "web-01: normal" + quota)}},
      {"revoke two of three",
       State({web({Key(laptop), Key(desk), Key(phone)})}),
       nullptr,
       State({web({Key(desk)})}),
       false,
       {"revoked" + on(laptop, "web-01"), "revoked" + on(phone, "web-01")}},
      {"change the access mode",
       State({web({Key(laptop)})}),
       nullptr,
       State({web({Key(laptop, "normal")})}),
       false,
       {"changed" + on(laptop, "web-01: normal" + quota + " (was append-only" + quota + ")")}},
      {"change the quota",
       State({web({Key(laptop)})}),
       nullptr,
       State({web({Key(laptop)}, std::nullopt)}),
       false,
       {"changed" + on(laptop, "web-01: append-only, no quota (was append-only" + quota + ")")}},
      {"destroy on apply",
       State({web({Key(laptop)}), Repo("old-01", {Key(phone)})}),
       nullptr,
       State({web({Key(laptop)})}, {"old-01"}),
       false,
       {"destroyed 1 repositories on explicit instruction", "revoked" + on(phone, "old-01"),
        "destroyed repository directory old-01"}},
      {"destroy again at a reconcile once the directory reappears",
       State({web({Key(laptop)})}, {"old-01"}),
       [&] {
         ASSERT_EQ(::mkdir((root() + "/old-01").c_str(), 0700), 0);
         WriteFile(root() + "/old-01/data", "x");
       },
       std::nullopt,
       false,
       {"destroyed repository directory old-01"}},
      {"a directory removed by hand is made again at a reconcile",
       State({web({Key(laptop)})}),
       [&] { ASSERT_EQ(::rmdir((root() + "/web-01").c_str()), 0); },
       std::nullopt,
       false,
       {"created repository directory web-01"}},
      {"a hand-edited line corrected at a reconcile, after the drift line",
       State({web({Key(laptop)})}),
       [&] {
         std::string text = ReadFile(keys());
         text.erase(text.find(" --append-only"), std::string(" --append-only").size());
         WriteFile(keys(), text);
       },
       std::nullopt,
       false,
       {"authorized_keys had been modified outside ulvane-backup-agent; corrected",
        "changed" + on(laptop, "web-01: append-only" + quota + " (was normal" + quota + ")")}},
      {"a key whose blob does not decode",
       State({web({Key(laptop)})}),
       nullptr,
       State({web(
           {Key(laptop),
            {.name = "db", .access_mode = "normal", .public_key = "ssh-ed25519 AAAAdb db@host"}})}),
       false,
       {"granted key db (SHA256:?) on web-01: normal" + quota}},
      {"the same state again",
       State({web({Key(laptop)})}, {"old-01"}),
       nullptr,
       State({web({Key(laptop)})}, {"old-01"}),
       false,
       {}},
      {"dry run of an apply",
       State({web({Key(laptop), Key(phone)}), Repo("old-01", {Key(desk)})}),
       nullptr,
       State({web({Key(laptop, "normal"), Key(desk, "normal")}), Repo("new-01", {})}, {"old-01"}),
       true,
       {"created 1 repository directories", "destroyed 1 repositories on explicit instruction",
        "would create repository directory new-01", "would revoke" + on(desk, "old-01"),
        "would revoke" + on(phone, "web-01"), "would grant" + on(desk, "web-01: normal" + quota),
        "would change" + on(laptop, "web-01: normal" + quota + " (was append-only" + quota + ")"),
        "would destroy repository directory old-01"}},
      {"dry run of a reconcile",
       State({web({Key(laptop)})}, {"old-01"}),
       [&] {
         ASSERT_EQ(::mkdir((root() + "/old-01").c_str(), 0700), 0);
         ASSERT_EQ(::rmdir((root() + "/web-01").c_str()), 0);
         std::string text = ReadFile(keys());
         text.erase(text.find(" --append-only"), std::string(" --append-only").size());
         WriteFile(keys(), text);
       },
       std::nullopt,
       true,
       {"authorized_keys had been modified outside ulvane-backup-agent; corrected",
        "would create repository directory web-01",
        "would change" + on(laptop, "web-01: append-only" + quota + " (was normal" + quota + ")"),
        "would destroy repository directory old-01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    std::filesystem::remove(keys());
    base::StringWriter setup_log;
    Agent setup(AgentTestConfig("http://127.0.0.1:1"), setup_log);
    ASSERT_TRUE(setup.ApplyDesired(Response(c.before)));

    auto cfg = AgentTestConfig("http://127.0.0.1:1");
    cfg.dry_run = c.dry_run;
    base::StringWriter log;
    Agent agent(cfg, log);
    // The host already holds `before`: nothing to do, nothing said.
    ASSERT_TRUE(agent.ApplyDesired(Response(c.before)));
    EXPECT_EQ(log.text(), "");
    if (c.arrange) c.arrange();
    const std::string host = HostState();
    if (c.after) {
      ASSERT_TRUE(agent.ApplyDesired(Response(*c.after))) << log.text();
    } else {
      agent.Reconcile();
    }
    std::vector<std::string> want;
    for (const auto& line : c.want) want.push_back("ulvane-backup-agent: " + line);
    EXPECT_EQ(Lines(log.text()), want);
    if (c.dry_run) {
      EXPECT_EQ(HostState(), host);
    }
  }
}

// What an apply did before it failed is told at once: the retry finds it done and says nothing
// of it, so the revocation made in a failing apply would otherwise never reach the log.
TEST_F(ChangeLogTest, FailedApplyTellsWhatItDid) {
  const auto& laptop = RealKeys()[0];
  const auto& desk = RealKeys()[1];
  base::StringWriter log;
  Agent agent(AgentTestConfig("http://127.0.0.1:1"), log);
  ASSERT_TRUE(agent.ApplyDesired(Response(State({Repo("web-01", {Key(laptop), Key(desk)})}))));
  ASSERT_EQ(::mkdir((root() + "/old-01").c_str(), 0700), 0);
  WriteFile(root() + "/blocked", "not a directory");

  log.clear();
  const auto desired =
      State({Repo("web-01", {Key(desk)}), Repo("new-01", {}), Repo("blocked/x", {})}, {"old-01"});
  auto applied = agent.ApplyDesired(Response(desired));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(),
            "apply desired version 1: stat " + root() + "/blocked/x: not a directory");
  EXPECT_EQ(Lines(log.text()),
            (std::vector<std::string>{
                "ulvane-backup-agent: created repository directory new-01",
                "ulvane-backup-agent: revoked key laptop (" + laptop.fingerprint + ") on web-01",
            }));

  log.clear();
  ASSERT_EQ(::unlink((root() + "/blocked").c_str()), 0);
  ASSERT_TRUE(agent.ApplyDesired(Response(desired)));
  EXPECT_EQ(Lines(log.text()), (std::vector<std::string>{
                                   "ulvane-backup-agent: created 1 repository directories",
                                   "ulvane-backup-agent: destroyed 1 repositories on explicit "
                                   "instruction",
                                   "ulvane-backup-agent: created repository directory blocked/x",
                                   "ulvane-backup-agent: destroyed repository directory old-01",
                               }));
}

TEST_F(CycleTest, FailedApplyKeepsVersionAndRetries) {
  // A regular file where the repository root should be: creating directories below it fails.
  WriteFile(root(), "not a directory");
  server_.SetAnswers({{200, Desired(5)}, {200, "{}"}});
  Agent agent(AgentTestConfig(server_.url()), log_);
  auto polled = agent.Poll(ctx_);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message().rfind("apply desired version 5: ", 0), 0u)
      << polled.error().message();
  EXPECT_TRUE(polled.error().IsErrno(ENOTDIR)) << polled.error().message();
  EXPECT_FALSE(agent.applied_version().has_value());
  ASSERT_TRUE(agent.Poll(ctx_));
  EXPECT_EQ(server_.requests().back().body, kVersionField + R"("applied_version":null})");
}

// The same state under a new version, spelt in the same bytes, is applied from the copy held
// (not decoded again): it still repairs the host. A state that failed to apply is never taken for
// the held one: sent again, it is applied itself.
TEST_F(CycleTest, SameStateAgainIsAppliedFromTheHeldCopy) {
  const std::string blocked = R"(,{"directory":"blocked/x","state":"active"})";
  server_.SetAnswers({
      {200, Desired(1)},
      {200, Desired(2)},
      {200, Desired(3, blocked)},
      {200, Desired(4, blocked)},
  });
  Agent agent(AgentTestConfig(server_.url()), log_);
  UseManualClock(agent);
  ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
  const std::string block = ExpectedBlock(root());
  ASSERT_EQ(ReadFile(keys()), block);

  ASSERT_EQ(::rmdir((root() + "/web-01").c_str()), 0);
  EditKeysByHand();
  log_.clear();
  ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
  EXPECT_EQ(agent.applied_version(), 2);
  EXPECT_TRUE(std::filesystem::is_directory(root() + "/web-01"));
  EXPECT_EQ(ReadFile(keys()), block);
  EXPECT_NE(log_.text().find("created repository directory web-01\n"), std::string::npos)
      << log_.text();

  WriteFile(root() + "/blocked", "not a directory");
  ASSERT_FALSE(agent.Poll(ctx_));
  EXPECT_EQ(agent.applied_version(), 2);
  ASSERT_EQ(::unlink((root() + "/blocked").c_str()), 0);
  ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
  EXPECT_EQ(agent.applied_version(), 4);
  EXPECT_TRUE(std::filesystem::is_directory(root() + "/blocked/x"));
}

TEST_F(CycleTest, DryRunCountsWithoutTouchingTheHost) {
  ASSERT_EQ(::mkdir(root().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root() + "/old").c_str(), 0700), 0);
  server_.SetAnswers({{200, Desired(3, "", R"("old","absent")")}});
  auto cfg = AgentTestConfig(server_.url());
  cfg.dry_run = true;
  Agent agent(cfg, log_);
  ASSERT_TRUE(agent.Poll(ctx_));
  EXPECT_EQ(log_.text(),
            "ulvane-backup-agent: created 2 repository directories\n"
            "ulvane-backup-agent: destroyed 1 repositories on explicit instruction\n"
            "ulvane-backup-agent: would create repository directory web-01\n"
            "ulvane-backup-agent: would create repository directory db-01\n"
            "ulvane-backup-agent: would grant key db (SHA256:?) on db-01: normal, no quota\n"
            "ulvane-backup-agent: would grant key laptop (SHA256:?) on web-01: append-only, quota "
            "20000000\n"
            "ulvane-backup-agent: would destroy repository directory old\n");
  EXPECT_FALSE(std::filesystem::exists(root() + "/web-01"));
  EXPECT_TRUE(std::filesystem::exists(root() + "/old"));
  EXPECT_FALSE(std::filesystem::exists(keys()));
}

TEST_F(CycleTest, SecondRequestFailureIsWrappedAndFirstDesiredIgnored) {
  server_.SetAnswers({{200, Desired(1)}, {200, "{}"}});
  Agent agent(AgentTestConfig(server_.url()), log_);
  ASSERT_TRUE(agent.Poll(ctx_));  // apply
  ASSERT_TRUE(agent.Poll(ctx_));  // first scan
  ASSERT_FALSE(agent.observed_hash().empty());

  server_.SetAnswers({{200, R"({"want_report":true,)" + Desired(2).substr(1)},
                      {401, R"({"error":"unauthorized","message":"token revoked"})"}});
  auto polled = agent.Poll(ctx_);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message(), "send full report: unauthorized: token revoked");
  ASSERT_NE(polled.error().As<api::ApiError>(), nullptr);
  EXPECT_TRUE(polled.error().As<api::ApiError>()->Unauthorized());
  EXPECT_EQ(agent.applied_version(), 1);
}

TEST(RunTest, LogsStartAndFailuresThenStopsAtOnceOnCancel) {
  SyncServer server;
  server.SetAnswers(
      {{401, ""}, {500, R"({"error":"boom","message":"database down"})"}, {200, "{}"}});
  auto cfg = AgentTestConfig(server.url());
  cfg.poll_interval = 20ms;
  base::StringWriter log;
  Agent agent(cfg, log);
  base::Context ctx;
  std::thread runner([&] { EXPECT_TRUE(agent.Run(ctx)); });
  ASSERT_TRUE(server.WaitForRequests(3, 10));
  ctx.Cancel();
  runner.join();
  const auto lines = Lines(log.text());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "ulvane-backup-agent: starting: server=" + server.url() +
                " token=secret-token\u2026 poll=20ms rescan=10m0s timeout=5s dry-run=false");
  EXPECT_EQ(lines[1],
            "ulvane-backup-agent: token rejected by server (http 401) \u2014 check "
            "ULVANE_BACKUP_TOKEN; backups are unaffected");
  EXPECT_EQ(lines[2], "ulvane-backup-agent: poll failed: boom: database down");
  // A poll may have been in flight when the cancellation came: it is aborted and logged once,
  // before or after the answer's headers arrived.
  if (lines.size() == 4) {
    EXPECT_TRUE(lines[3] == "ulvane-backup-agent: poll failed: post sync: Post \"" + server.url() +
                                "/api/backup/sync\": operation cancelled" ||
                lines[3] ==
                    "ulvane-backup-agent: poll failed: read sync response: operation "
                    "cancelled")
        << lines[3];
  }
  EXPECT_LE(lines.size(), 4u) << log.text();
}

// Between polls Run waits the poll interval, doubled for each failure in a row and back to the
// interval after a success. The waits go on a clock the test drives, so Run runs on this thread
// and no time passes.
TEST(RunTest, WaitsBackOffAfterFailuresAndStartAgainAfterASuccess) {
  SyncServer server;
  const SyncServer::Answer boom{500, R"({"error":"boom","message":"database down"})"};
  server.SetAnswers({boom, boom, {200, "{}"}, boom});
  base::StringWriter log;
  Agent agent(AgentTestConfig(server.url()), log);  // a poll interval of 15s
  testing::ManualClock clock;
  agent.UseMonotonicClock([&] { return clock.Now(); });
  std::vector<base::Duration> waits;
  base::Context ctx;
  agent.UsePollWait([&](const base::Context& c, base::Wakeup* w, base::Duration timeout) {
    waits.push_back(timeout);
    if (waits.size() == 4) ctx.Cancel();
    return clock.Wait(c, w, timeout);
  });
  ASSERT_TRUE(agent.Run(ctx));
  EXPECT_EQ(server.requests().size(), 4u);
  const std::pair<base::Duration, base::Duration> expected[] = {
      {27s, 33s}, {54s, 66s}, {13500ms, 16500ms}, {27s, 33s}};  // ±10 % jitter
  ASSERT_EQ(waits.size(), std::size(expected));
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], expected[i].first) << "wait " << i + 1;
    EXPECT_LE(waits[i], expected[i].second) << "wait " << i + 1;
  }
}

TEST(RunTest, CancelDuringLongWaitReturnsPromptly) {
  SyncServer server;
  auto cfg = AgentTestConfig(server.url());
  cfg.poll_interval = std::chrono::hours(1);
  base::StringWriter log;
  Agent agent(cfg, log);
  // The real wait, entered once the poll is over: the cancellation lands in the hour-long wait,
  // not in the exchange.
  std::promise<base::Duration> waiting;
  agent.UsePollWait([&](const base::Context& c, base::Wakeup* w, base::Duration timeout) {
    waiting.set_value(timeout);
    return sys::WaitOrCancel(c, w, timeout);
  });
  base::Context ctx;
  std::thread runner([&] { EXPECT_TRUE(agent.Run(ctx)); });
  auto wait = waiting.get_future();
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_GE(wait.get(), kMaxWait - kMaxWait / 10);  // the hour, capped, less the jitter
  const auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(Lines(log.text()).size(), 1u) << log.text();
}

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The server's error messages reach the log: a line break in one must not start a line of its
// own, escape sequences must not reach the operator's terminal, and a message of megabytes must
// not become a line of megabytes on every poll.
TEST(RunTest, ServerTextCannotForgeOrFloodTheLog) {
  SyncServer server;
  const std::string huge(api::kMaxResponseBody - 64, 'x');
  server.SetAnswers({
      {500, R"({"error":"boom","message":"bad\nulvane-backup-agent: forged \u001b[2Jcleared"})"},
      {401, R"({"error":"unauthorized","message":"revoked\r\u0007"})"},
      {500, R"({"error":"boom","message":")" + huge + R"("})"},
      {200, "{}"},
  });
  auto cfg = AgentTestConfig(server.url());
  cfg.poll_interval = 20ms;
  testing::WatchedLog log;
  Agent agent(cfg, log);
  base::Context ctx;
  std::thread runner([&] { EXPECT_TRUE(agent.Run(ctx)); });
  const bool logged = log.WaitUntil([](const std::string& text) {
    return Count(text, "poll failed: ") + Count(text, "token rejected") >= 3;
  });
  ctx.Cancel();
  runner.join();
  ASSERT_TRUE(logged) << log.text().substr(0, 4096);
  const auto lines = Lines(log.text());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], R"(ulvane-backup-agent: poll failed: boom: bad\nulvane-backup-agent: forged )"
                      R"(\x1b[2Jcleared)");
  EXPECT_EQ(lines[2],
            "ulvane-backup-agent: token rejected by server (unauthorized: revoked\\r\\a) \u2014 "
            "check ULVANE_BACKUP_TOKEN; backups are unaffected");
  EXPECT_EQ(lines[3].size(), std::string("ulvane-backup-agent: poll failed: ").size() +
                                 base::kMaxLogTextBytes + std::string("\u2026").size());
  EXPECT_EQ(lines[3], "ulvane-backup-agent: poll failed: boom: " +
                          std::string(base::kMaxLogTextBytes - 6, 'x') + "\u2026");
  EXPECT_EQ(Count(log.text(), "forged"), 1u);
}

// A request to poll now that comes while a poll is in flight is kept: the wait after that poll
// ends at once instead of lasting the hour.
TEST(RunTest, PollNowDuringAPollEndsTheFollowingWait) {
  SyncServer server;
  testing::AnswerGate gate;
  server.SetHandler([&](const SyncServer::Request&) { return gate.Hold(); });
  auto cfg = AgentTestConfig(server.url());
  cfg.poll_interval = 1h;
  base::StringWriter log;
  Agent agent(cfg, log);
  base::Context ctx;
  base::Wakeup poll_now;
  std::thread runner([&] { EXPECT_TRUE(agent.Run(ctx, &poll_now)); });
  ASSERT_TRUE(gate.WaitEntered(10s));
  poll_now.Wake();
  gate.Release();
  const auto released = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.WaitForRequests(2, 5)) << "the wait after the poll was not ended";
  EXPECT_LT(std::chrono::steady_clock::now() - released, 5s);
  ctx.Cancel();
  runner.join();
}

// A request to poll now ends the hour-long wait, and the poll it brings reconciles and rescans
// although the rescan interval has not passed: a hand edit made after the last scan is corrected
// and reported at once.
TEST_F(CycleTest, PollNowEndsTheWaitAndReconcilesAndRescans) {
  server_.SetAnswers({{200, Desired(1)}, {200, R"({"desired_version":1})"}});
  auto cfg = AgentTestConfig(server_.url());
  cfg.poll_interval = 1h;
  base::Wakeup poll_now;
  Agent agent(cfg, log_);
  std::thread runner([&] { EXPECT_TRUE(agent.Run(ctx_, &poll_now)); });
  // Poll 1 applies; the state just applied makes the next poll scan whatever brings it.
  ASSERT_TRUE(server_.WaitForRequests(1, 10));
  poll_now.Wake();
  ASSERT_TRUE(server_.WaitForRequests(2, 5));
  // Reconcile and scan come before the request: poll 2 is past them once the server has it.
  std::string text = ReadFile(keys());
  text.replace(text.find("AAAAdb"), 6, "AAAAevil");
  WriteFile(keys(), text);
  const auto woken = std::chrono::steady_clock::now();
  poll_now.Wake();
  const bool third = server_.WaitForRequests(3, 5);
  const auto took = std::chrono::steady_clock::now() - woken;
  ctx_.Cancel();
  runner.join();
  ASSERT_TRUE(third) << log_.text();
  EXPECT_LT(took, 5s);

  const auto requests = server_.requests();
  ASSERT_GE(requests.size(), 3u);
  const auto digest = [](const std::string& body) {
    const std::string key = R"("observed_hash":")";
    const size_t at = body.find(key);
    return at == std::string::npos
               ? std::string()
               : body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
  };
  ASSERT_FALSE(digest(requests[1].body).empty()) << requests[1].body;
  // A scan with the drift flag set: the digest differs from the one of poll 2.
  EXPECT_NE(digest(requests[2].body), digest(requests[1].body)) << requests[2].body;
  EXPECT_EQ(ReadFile(keys()), ExpectedBlock(root()));
  EXPECT_EQ(Count(log_.text(),
                  "authorized_keys had been modified outside ulvane-backup-agent; "
                  "corrected\n"),
            1u)
      << log_.text();
}

}  // namespace
}  // namespace ulvane::agent

namespace ulvane::agent {
namespace {

// 2026-12-16T05:12:51Z.
const std::chrono::system_clock::time_point kMoment =
    std::chrono::sys_days{std::chrono::year(2026) / 12 / 16} + 5h + 12min + 51s;

// With a destroy delay, a destroyed repository is moved, told with the time it goes for good, can
// be moved back by hand, is moved again while the server still names it, and is purged once its
// time has passed; a dry run says "would" and touches nothing.
TEST_F(ChangeLogTest, DestroyDelayFromMoveToPurge) {
  const auto& laptop = RealKeys()[0];
  const auto& phone = RealKeys()[2];
  const std::string trash = root() + "/.ulvane-trash";
  auto now = kMoment;
  auto cfg = AgentTestConfig("http://127.0.0.1:1");
  cfg.destroy_delay = 168h;
  base::StringWriter log;
  Agent agent(cfg, log);
  agent.UseWallClock([&] { return now; });
  const auto lines = [&] {
    auto got = Lines(log.text());
    log.clear();
    for (auto& line : got) line.erase(0, std::string("ulvane-backup-agent: ").size());
    return got;
  };
  using Want = std::vector<std::string>;

  ASSERT_TRUE(agent.ApplyDesired(
      Response(State({Repo("web-01", {Key(laptop)}), Repo("old-01", {Key(phone)})}))));
  WriteFile(root() + "/old-01/data", "backup");
  log.clear();
  ASSERT_TRUE(agent.ApplyDesired(Response(State({Repo("web-01", {Key(laptop)})}, {"old-01"}))));
  EXPECT_EQ(lines(), (Want{"destroyed 1 repositories on explicit instruction",
                           "revoked key phone (" + phone.fingerprint + ") on old-01",
                           "moved repository directory old-01 to trash, purged after "
                           "2026-12-23T05:12:51Z"}));
  EXPECT_EQ(ReadFile(trash + "/old-01.20261216T051251Z/data"), "backup");
  EXPECT_FALSE(std::filesystem::exists(root() + "/old-01"));

  // Restored by hand while the server still names it: the next reconcile moves it again.
  now += 1h;
  std::filesystem::rename(trash + "/old-01.20261216T051251Z", root() + "/old-01");
  agent.Reconcile();
  EXPECT_EQ(lines(), (Want{"moved repository directory old-01 to trash, purged after "
                           "2026-12-23T06:12:51Z"}));

  // A week to the second is not older than the delay; one second more is.
  now = kMoment + 1h + 168h;
  agent.PurgeTrash();
  EXPECT_EQ(lines(), Want{});
  EXPECT_TRUE(std::filesystem::exists(trash + "/old-01.20261216T061251Z/data"));
  now += 1s;
  agent.PurgeTrash();
  EXPECT_EQ(lines(), (Want{"purged repository directory old-01.20261216T061251Z from trash"}));
  EXPECT_TRUE(std::filesystem::is_empty(trash));

  // A dry run with the same delay: moves and purges are only told, each purge once.
  std::filesystem::create_directory(root() + "/old-01");
  std::filesystem::create_directory(trash + "/old-00.20261201T000000Z");
  auto dry_cfg = cfg;
  dry_cfg.dry_run = true;
  Agent dry(dry_cfg, log);
  dry.UseWallClock([&] { return now; });
  const std::string host = HostState();
  ASSERT_TRUE(dry.ApplyDesired(Response(State({Repo("web-01", {Key(laptop)})}, {"old-01"}))));
  dry.PurgeTrash();
  dry.PurgeTrash();
  EXPECT_EQ(lines(), (Want{"destroyed 1 repositories on explicit instruction",
                           "would move repository directory old-01 to trash, purged after "
                           "2026-12-30T06:12:52Z",
                           "would purge repository directory old-00.20261201T000000Z from trash"}));
  EXPECT_EQ(HostState(), host);
}

// A purge that fails is logged once until its cause changes, and fails nothing.
TEST_F(ChangeLogTest, FailedPurgeIsLoggedOnce) {
  auto cfg = AgentTestConfig("http://127.0.0.1:1");
  cfg.destroy_delay = 1h;
  base::StringWriter log;
  Agent agent(cfg, log);
  ASSERT_TRUE(agent.ApplyDesired(Response(State({}))));
  ASSERT_EQ(::mkdir(root().c_str(), 0700), 0);
  const std::string trash = root() + "/.ulvane-trash";
  WriteFile(trash, "not a folder");
  const std::string failure =
      "ulvane-backup-agent: purge failed: open trash folder " + trash + ": not a directory\n";
  agent.PurgeTrash();
  agent.PurgeTrash();
  EXPECT_EQ(log.text(), failure);
  std::filesystem::remove(trash);
  agent.PurgeTrash();
  WriteFile(trash, "not a folder");
  agent.PurgeTrash();
  EXPECT_EQ(log.text(), failure + failure);
}

// The purge runs at every poll, not only when a desired state arrives or a rescan is due.
TEST_F(CycleTest, EveryPollPurgesTheTrash) {
  ASSERT_EQ(::mkdir(root().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root() + "/old").c_str(), 0700), 0);
  server_.SetAnswers({{200, Desired(3, "", R"("old")")}, {200, R"({"desired_version":3})"}});
  auto cfg = AgentTestConfig(server_.url());
  cfg.destroy_delay = 10min;
  auto now = kMoment;
  Agent agent(cfg, log_);
  agent.UseWallClock([&] { return now; });
  ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
  ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
  EXPECT_TRUE(std::filesystem::exists(root() + "/.ulvane-trash/old.20261216T051251Z"));
  log_.clear();
  now += 11min;
  ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
  EXPECT_EQ(log_.text(),
            "ulvane-backup-agent: purged repository directory old.20261216T051251Z "
            "from trash\n");
  EXPECT_FALSE(std::filesystem::exists(root() + "/.ulvane-trash/old.20261216T051251Z"));
}

}  // namespace
}  // namespace ulvane::agent
