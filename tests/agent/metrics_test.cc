#include "agent/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/quote.h"
#include "support/agent_config.h"
#include "support/manual_clock.h"
#include "support/run_in_child.h"
#include "support/spawn.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"
#include "support/watched_log.h"

namespace ulvane::agent {
namespace {

using namespace std::chrono_literals;
using ulvane::testing::Names;
using ulvane::testing::ReadFile;
using ulvane::testing::SyncServer;
using ulvane::testing::TempDir;
using ulvane::testing::WriteFile;

// The file as Prometheus' own Python client library reads it. The bytes are decoded as strict
// UTF-8 and split on line feeds only, as a scraper does.
constexpr const char* kParser = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
with open(sys.argv[1], 'rb') as f:
    text = f.read().decode('utf-8')
json.dump([{'name': m.name, 'type': m.type, 'help': m.documentation,
            'samples': [{'name': s.name, 'labels': s.labels, 'value': s.value} for s in m.samples]}
           for m in text_string_to_metric_families(text)], sys.stdout)
)";

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Parsed {
  std::map<std::string, std::string> types;  // family name -> type
  std::vector<Sample> samples;

  std::vector<Sample> Of(const std::string& name) const {
    std::vector<Sample> found;
    for (const auto& s : samples) {
      if (s.name == name) found.push_back(s);
    }
    return found;
  }
  // The value of the one sample `name` with `labels`; nothing when there is none.
  std::optional<double> Value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const {
    std::optional<double> value;
    for (const auto& s : samples) {
      if (s.name != name || s.labels != labels) continue;
      EXPECT_FALSE(value.has_value()) << "repeated series " << name;
      value = s.value;
    }
    return value;
  }
};

// Parses the file at `path` with the real parser, failing the test when it cannot, when a family
// comes twice or when a sample has no HELP and TYPE before it.
Parsed Parse(const std::string& path) {
  Parsed parsed;
  TempDir scratch;
  const std::string output = scratch / "parsed.json";
  const auto exit = testing::RunProgram({"/usr/bin/python3", "-c", kParser, path}, output);
  const std::string text = ReadFile(output);
  if (exit.code != 0) {
    ADD_FAILURE() << "the parser refused " << path << " (python3-prometheus-client is installed by "
                  << "scripts/install-deps.sh):\n"
                  << text << "\n--- file:\n"
                  << base::Quote(ReadFile(path));
    return parsed;
  }
  const auto families = nlohmann::json::parse(text);
  for (const auto& family : families) {
    const std::string name = family["name"];
    const std::string type = family["type"];
    EXPECT_TRUE(type == "gauge" || type == "counter") << name << " is " << type;
    EXPECT_FALSE(family["help"].get<std::string>().empty()) << name;
    EXPECT_TRUE(parsed.types.emplace(name, type).second) << "family " << name << " comes twice";
    for (const auto& sample : family["samples"]) {
      parsed.samples.push_back({sample["name"], sample["labels"], sample["value"]});
    }
  }
  return parsed;
}

api::ObservedRepository Repository(std::string directory, bool exists,
                                   std::optional<int64_t> size = std::nullopt,
                                   std::optional<base::Timestamp> last_activity = std::nullopt) {
  api::ObservedRepository repository;
  repository.directory = std::move(directory);
  repository.exists = exists;
  repository.size_bytes = size;
  repository.last_activity_at = last_activity;
  return repository;
}

double Now() {
  return std::chrono::duration<double>(Metrics::WallClock::now().time_since_epoch()).count();
}

TEST(EscapeLabelValueTest, Table) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"web-01", "web-01"},
      {"", ""},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(a\b)", R"(a\\b)"},
      {"a\\", R"(a\\)"},
      {"two\nlines", R"(two\nlines)"},
      {R"(not\n a line)", R"(not\\n a line)"},
      {"tab\tcr\r\x1b", "tab\tcr\r\x1b"},  // the format carries them as they are
      {"\u00fcber \u2014 \U0001F600", "\u00fcber \u2014 \U0001F600"},
      {std::string("nul\0byte", 8), "nul\uFFFDbyte"},
      {"bad\xff", "bad\uFFFD"},
      {"cut \xc3", "cut \uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.text), c.want) << base::Quote(c.text);
}

// Directory names come from the server and may hold anything; each must come back out of the
// parser as the very name (or, for bytes a label cannot hold, with U+FFFD in their place), one
// series per label value, and nothing may forge another sample.
TEST(RenderTest, HostileNamesReadBackThroughARealParser) {
  const std::vector<std::string> names = {
      "web-01",        R"(quo"te)",
      R"(back\slash)", "trailing\\",
      R"(literal\n)",  R"(\")",
      "new\nline",     "brace} 7\nulvane_backup_forged 1\n# TYPE ulvane_backup_forged counter",
      "tab\tcr\r",     "\u00fcber",
  };
  api::ObservedState observed;
  observed.filesystem = api::ObservedFilesystem{
      .path = "/srv", .total_bytes = 1LL << 40, .free_bytes = (1LL << 40) - 12345};
  observed.repositories.emplace();
  for (size_t i = 0; i < names.size(); ++i) {
    const auto n = static_cast<int64_t>(i);
    observed.repositories->push_back(
        Repository(names[i], true, 1000 + n, base::Timestamp{1700000000 + 60 * n, 500000000}));
  }
  // Bytes a label cannot hold: the first of two names that differ only there wins, and so does
  // the first of a name listed twice.
  observed.repositories->push_back(Repository(std::string("nul\0x", 5), false));
  observed.repositories->push_back(Repository("bad\xffx", true, 1));
  observed.repositories->push_back(Repository("bad\xfex", false, 2));
  observed.repositories->push_back(Repository("web-01", false, 3));

  api::DesiredState desired;
  for (const std::string state : {"active", "active", "suspended", "odd \"state\"\n\xff"}) {
    desired.repositories.emplace_back();
    desired.repositories.back().directory = "r";
    desired.repositories.back().state = state;
  }

  Metrics metrics;
  const auto at = Metrics::WallClock::time_point(std::chrono::seconds(1700000500));
  metrics.PollStarted();
  metrics.ScanEnded(1500ms, at);
  const auto change = [](apply::KeyChangeKind kind) {
    apply::KeyChange c;
    c.kind = kind;
    return c;
  };
  metrics.CountChanges({.created = {"a", "b"},
                        .destroyed = {"c"},
                        .drift = true,
                        .key_changes = {change(apply::KeyChangeKind::kGranted),
                                        change(apply::KeyChangeKind::kRevoked),
                                        change(apply::KeyChangeKind::kGranted),
                                        change(apply::KeyChangeKind::kAccessChanged)}});
  metrics.PollEnded(true, 2500ms, at);

  TempDir dir;
  const std::string path = dir / "ulvane.prom";
  const api::PackedState packed(desired);
  WriteFile(path, metrics.Render(&packed, 42, &observed));
  const Parsed parsed = Parse(path);

  for (size_t i = 0; i < names.size(); ++i) {
    const std::map<std::string, std::string> labels{{"directory", names[i]}};
    EXPECT_EQ(parsed.Value("ulvane_backup_repository_exists", labels), 1) << base::Quote(names[i]);
    EXPECT_EQ(parsed.Value("ulvane_backup_repository_size_bytes", labels), 1000 + i)
        << base::Quote(names[i]);
    EXPECT_EQ(parsed.Value("ulvane_backup_repository_last_activity_timestamp_seconds", labels),
              1700000000.5 + 60 * static_cast<double>(i))
        << base::Quote(names[i]);
  }
  EXPECT_EQ(parsed.Value("ulvane_backup_repository_exists", {{"directory", "nul\uFFFDx"}}), 0);
  EXPECT_EQ(parsed.Value("ulvane_backup_repository_exists", {{"directory", "bad\uFFFDx"}}), 1);
  EXPECT_EQ(parsed.Value("ulvane_backup_repository_size_bytes", {{"directory", "bad\uFFFDx"}}), 1);
  // A repository without a size or a time has no sample for it.
  EXPECT_EQ(parsed.Value("ulvane_backup_repository_size_bytes", {{"directory", "nul\uFFFDx"}}),
            std::nullopt);
  EXPECT_EQ(parsed.Of("ulvane_backup_repository_exists").size(), names.size() + 2);
  EXPECT_EQ(parsed.Of("ulvane_backup_repository_size_bytes").size(), names.size() + 1);
  EXPECT_EQ(parsed.Of("ulvane_backup_repository_last_activity_timestamp_seconds").size(),
            names.size());
  EXPECT_EQ(parsed.types.count("ulvane_backup_forged"), 0u);
  EXPECT_TRUE(parsed.Of("ulvane_backup_forged").empty());

  EXPECT_EQ(parsed.Value("ulvane_backup_repositories", {{"state", "active"}}), 2);
  EXPECT_EQ(parsed.Value("ulvane_backup_repositories", {{"state", "suspended"}}), 1);
  EXPECT_EQ(parsed.Value("ulvane_backup_repositories", {{"state", "odd \"state\"\n\uFFFD"}}), 1);
  EXPECT_EQ(parsed.Value("ulvane_backup_applied_desired_version"), 42);
  EXPECT_EQ(parsed.Value("ulvane_backup_filesystem_size_bytes"), 1LL << 40);
  EXPECT_EQ(parsed.Value("ulvane_backup_filesystem_free_bytes"), (1LL << 40) - 12345);
  EXPECT_EQ(parsed.Value("ulvane_backup_last_poll_timestamp_seconds"), 1700000500);
  EXPECT_EQ(parsed.Value("ulvane_backup_last_successful_poll_timestamp_seconds"), 1700000500);
  EXPECT_EQ(parsed.Value("ulvane_backup_last_poll_duration_seconds"), 2.5);
  EXPECT_EQ(parsed.Value("ulvane_backup_last_scan_timestamp_seconds"), 1700000500);
  EXPECT_EQ(parsed.Value("ulvane_backup_last_scan_duration_seconds"), 1.5);
  EXPECT_EQ(parsed.Value("ulvane_backup_consecutive_failed_polls"), 0);
  EXPECT_EQ(parsed.Value("ulvane_backup_directories_created_total"), 2);
  EXPECT_EQ(parsed.Value("ulvane_backup_directories_destroyed_total"), 1);
  EXPECT_EQ(parsed.Value("ulvane_backup_drift_corrections_total"), 1);
  EXPECT_EQ(parsed.Value("ulvane_backup_key_changes_total", {{"change", "granted"}}), 2);
  EXPECT_EQ(parsed.Value("ulvane_backup_key_changes_total", {{"change", "revoked"}}), 1);
  EXPECT_EQ(parsed.Value("ulvane_backup_key_changes_total", {{"change", "changed"}}), 1);
  EXPECT_EQ(parsed.types.at("ulvane_backup_directories_created"), "counter");
  EXPECT_EQ(parsed.types.at("ulvane_backup_key_changes"), "counter");
  EXPECT_EQ(parsed.types.at("ulvane_backup_repository_size_bytes"), "gauge");
}

// Before anything is known the file still parses, with every counter at 0 and no sample for what
// has not happened (no version applied, no scan, no successful poll).
TEST(RenderTest, NothingKnownYet) {
  Metrics metrics;
  metrics.PollStarted();
  metrics.PollEnded(false, 20ms, Metrics::WallClock::now());
  TempDir dir;
  WriteFile(dir / "ulvane.prom", metrics.Render(nullptr, std::nullopt, nullptr));
  const Parsed parsed = Parse(dir / "ulvane.prom");
  EXPECT_EQ(parsed.Value("ulvane_backup_consecutive_failed_polls"), 1);
  EXPECT_EQ(parsed.Value("ulvane_backup_directories_created_total"), 0);
  for (const char* absent :
       {"ulvane_backup_applied_desired_version",
        "ulvane_backup_last_successful_poll_timestamp_seconds",
        "ulvane_backup_last_scan_timestamp_seconds", "ulvane_backup_filesystem_free_bytes",
        "ulvane_backup_repositories", "ulvane_backup_repository_exists"}) {
    EXPECT_TRUE(parsed.Of(absent).empty()) << absent;
    EXPECT_EQ(parsed.types.count(absent), 1u) << absent;  // HELP and TYPE stay
  }
}

config::Config TestConfig(const std::string& server, const std::string& metrics_file) {
  config::Config config = ulvane::testing::AgentTestConfig(server);
  config.metrics_file = metrics_file;
  return config;
}

// A repository root, an authorized_keys file and a directory for the metrics file, all under a
// temporary directory, and a real server that plays the central one.
class AgentMetricsTest : public ::testing::Test {
 protected:
  AgentMetricsTest() { std::filesystem::create_directory(dir_ / "metrics"); }

  std::string Desired(int64_t version,
                      const std::vector<std::pair<std::string, std::string>>& repositories,
                      const std::vector<std::string>& destroy = {}) const {
    nlohmann::json desired = {{"repo_root", root()},
                              {"authorized_keys_path", keys()},
                              {"repositories", nlohmann::json::array()},
                              {"destroy", destroy}};
    for (const auto& [directory, state] : repositories) {
      desired["repositories"].push_back({{"directory", directory},
                                         {"state", state},
                                         {"keys", nlohmann::json::array({nlohmann::json::object(
                                                      {{"name", "k"},
                                                       {"access_mode", "normal"},
                                                       {"public_key", "ssh-ed25519 AAAA"}})})}});
    }
    return nlohmann::json{{"desired_version", version}, {"desired", desired}}.dump();
  }
  std::string root() const { return dir_ / "repos"; }
  std::string keys() const { return dir_ / "authorized_keys"; }
  std::string metrics() const { return dir_ / "metrics/ulvane.prom"; }

  // Hands the agent clock_, on which the rescan interval passes only when the test says so.
  void UseManualClock(Agent& agent) {
    agent.UseMonotonicClock([this] { return clock_.Now(); });
  }

  TempDir dir_;
  testing::ManualClock clock_;
  SyncServer server_;
  testing::WatchedLog log_;
  base::Context ctx_;
};

// What a poll did and saw reaches the file: the changes as counters, the applied state by state,
// and what the scan found of each repository under its own name, however hostile.
TEST_F(AgentMetricsTest, PollsReportWhatTheyDidAndSaw) {
  const std::vector<std::string> hostile = {R"(quo"te)", R"(back\slash)", "trailing\\",
                                            R"(literal\n)", "new\nline"};
  std::vector<std::pair<std::string, std::string>> repositories = {{"web-01", "active"},
                                                                   {"db-01", "suspended"}};
  for (const auto& name : hostile) repositories.emplace_back(name, "active");
  ASSERT_TRUE(std::filesystem::create_directories(root() + "/old"));
  server_.SetAnswers({{200, Desired(7, repositories, {"old"})}, {200, R"({"desired_version":7})"}});
  Agent agent(TestConfig(server_.url(), metrics()), log_);
  UseManualClock(agent);

  // Poll 1 applies; nothing was scanned yet.
  const double before = Now();
  ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
  Parsed parsed = Parse(metrics());
  EXPECT_EQ(parsed.Value("ulvane_backup_applied_desired_version"), 7);
  EXPECT_EQ(parsed.Value("ulvane_backup_directories_created_total"), 7);
  EXPECT_EQ(parsed.Value("ulvane_backup_directories_destroyed_total"), 1);
  EXPECT_EQ(parsed.Value("ulvane_backup_repositories", {{"state", "active"}}), 6);
  EXPECT_EQ(parsed.Value("ulvane_backup_repositories", {{"state", "suspended"}}), 1);
  EXPECT_TRUE(parsed.Of("ulvane_backup_repository_exists").empty());
  const double first_poll = *parsed.Value("ulvane_backup_last_poll_timestamp_seconds");
  EXPECT_GE(first_poll, before);
  EXPECT_LE(first_poll, Now());
  EXPECT_EQ(parsed.Value("ulvane_backup_last_successful_poll_timestamp_seconds"), first_poll);

  // Poll 2 reconciles, recreating a directory removed by hand, and scans.
  WriteFile(root() + "/web-01/data", std::string(10000, 'x'));
  ASSERT_EQ(
      ::utimensat(AT_FDCWD, (root() + "/web-01/data").c_str(),
                  std::array<timespec, 2>{timespec{1600000000, 0}, timespec{1600000000, 0}}.data(),
                  0),
      0);
  std::filesystem::remove(root() + "/db-01");
  ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
  parsed = Parse(metrics());
  EXPECT_EQ(parsed.Value("ulvane_backup_directories_created_total"), 8);
  EXPECT_EQ(parsed.Value("ulvane_backup_drift_corrections_total"), 0);
  for (const auto& [name, state] : repositories) {
    EXPECT_EQ(parsed.Value("ulvane_backup_repository_exists", {{"directory", name}}), 1)
        << base::Quote(name);
  }
  EXPECT_EQ(parsed.Of("ulvane_backup_repository_exists").size(), repositories.size());
  EXPECT_GE(parsed.Value("ulvane_backup_repository_size_bytes", {{"directory", "web-01"}}), 10000);
  EXPECT_GE(parsed.Value("ulvane_backup_repository_last_activity_timestamp_seconds",
                         {{"directory", "web-01"}}),
            1600000000);
  EXPECT_GT(parsed.Value("ulvane_backup_filesystem_size_bytes"), 0);
  EXPECT_GT(parsed.Value("ulvane_backup_filesystem_free_bytes"), 0);
  EXPECT_GE(parsed.Value("ulvane_backup_last_scan_timestamp_seconds"), first_poll);
  EXPECT_GE(parsed.Value("ulvane_backup_last_scan_duration_seconds"), 0);
  EXPECT_LE(parsed.Value("ulvane_backup_last_scan_duration_seconds"),
            parsed.Value("ulvane_backup_last_poll_duration_seconds"));

  // Poll 3, once the rescan interval has passed, finds the managed block edited by hand and
  // corrects it.
  std::string text = ReadFile(keys());
  text.replace(text.find("AAAA"), 4, "AAAAevil");
  WriteFile(keys(), text);
  clock_.Advance(10min);
  ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
  parsed = Parse(metrics());
  EXPECT_EQ(parsed.Value("ulvane_backup_drift_corrections_total"), 1);
  const double last_success = *parsed.Value("ulvane_backup_last_successful_poll_timestamp_seconds");

  // Polls 4 and 5 fail at the server: the last success stays where it was.
  server_.SetAnswers({{500, R"({"error":"boom","message":"database down"})"}});
  ASSERT_FALSE(agent.Poll(ctx_));
  ASSERT_FALSE(agent.Poll(ctx_));
  parsed = Parse(metrics());
  EXPECT_EQ(parsed.Value("ulvane_backup_consecutive_failed_polls"), 2);
  EXPECT_EQ(parsed.Value("ulvane_backup_last_successful_poll_timestamp_seconds"), last_success);
  EXPECT_GT(parsed.Value("ulvane_backup_last_poll_timestamp_seconds"), last_success);
  EXPECT_EQ(parsed.Value("ulvane_backup_applied_desired_version"), 7);

  server_.SetAnswers({{200, R"({"desired_version":7})"}});
  ASSERT_TRUE(agent.Poll(ctx_));
  parsed = Parse(metrics());
  EXPECT_EQ(parsed.Value("ulvane_backup_consecutive_failed_polls"), 0);
  EXPECT_EQ(parsed.Value("ulvane_backup_last_successful_poll_timestamp_seconds"),
            parsed.Value("ulvane_backup_last_poll_timestamp_seconds"));
  EXPECT_EQ(log_.text().find("metrics:"), std::string::npos) << log_.text();
}

// A reconcile or a scan that fails does not fail the poll, but the poll is not a success either.
TEST_F(AgentMetricsTest, FailedReconcileOrScanIsNoSuccess) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> repositories;
    std::function<void(const std::string& root, const std::string& keys)> spoil;
    std::string logged;
  } cases[] = {
      // With no repository the reconcile never looks at the root: only the scan fails.
      {"scan",
       {},
       [](const std::string& root, const std::string&) {
         std::filesystem::remove_all(root);
         WriteFile(root, "not a directory");
       },
       "scan failed: "},
      {"reconcile",
       {{"web-01", "active"}},
       [](const std::string&, const std::string& keys) {
         std::filesystem::remove(keys);
         std::filesystem::create_directory(keys);
       },
       "reconcile failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    std::filesystem::remove_all(keys());
    std::filesystem::create_directory(root());
    server_.SetAnswers({{200, Desired(1, c.repositories)}, {200, R"({"desired_version":1})"}});
    Agent agent(TestConfig(server_.url(), metrics()), log_);
    UseManualClock(agent);
    ASSERT_TRUE(agent.Poll(ctx_));  // applies
    ASSERT_TRUE(agent.Poll(ctx_));  // reconciles and scans
    Parsed parsed = Parse(metrics());
    const auto success = parsed.Value("ulvane_backup_last_successful_poll_timestamp_seconds");
    ASSERT_TRUE(success.has_value());
    EXPECT_EQ(success, parsed.Value("ulvane_backup_last_poll_timestamp_seconds"));

    c.spoil(root(), keys());
    clock_.Advance(10min);  // a rescan is due
    ASSERT_TRUE(agent.Poll(ctx_));
    ASSERT_TRUE(log_.WaitFor(c.logged, 0s)) << log_.text();
    parsed = Parse(metrics());
    EXPECT_EQ(parsed.Value("ulvane_backup_consecutive_failed_polls"), 1);
    EXPECT_EQ(parsed.Value("ulvane_backup_last_successful_poll_timestamp_seconds"), success);
    EXPECT_GT(parsed.Value("ulvane_backup_last_poll_timestamp_seconds"), success);
  }
}

// Each poll puts a new file in place by rename: a reader that opened the former one keeps it
// whole, no temporary file stays behind, and the mode is 0644 whatever the umask, so that
// node_exporter, running as another account, can read it.
TEST_F(AgentMetricsTest, FileIsReplacedWholeWithMode0644) {
  testing::UmaskGuard umask(0077);
  WriteFile(metrics(), "# left from before\n");
  ASSERT_EQ(::chmod(metrics().c_str(), 0600), 0);
  Agent agent(TestConfig(server_.url(), metrics()), log_);
  for (int poll = 0; poll < 3; ++poll) {
    const int before = ::open(metrics().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    const std::string old_text = ReadFile(metrics());
    struct stat old_st {};
    ASSERT_EQ(::fstat(before, &old_st), 0);

    ASSERT_TRUE(agent.Poll(ctx_));

    struct stat st {};
    ASSERT_EQ(::stat(metrics().c_str(), &st), 0);
    EXPECT_NE(st.st_ino, old_st.st_ino) << "written in place";
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::string kept(static_cast<size_t>(old_st.st_size) + 1, '\0');
    const ssize_t n = ::pread(before, kept.data(), kept.size(), 0);
    ::close(before);
    ASSERT_GE(n, 0);
    kept.resize(static_cast<size_t>(n));
    EXPECT_EQ(kept, old_text);
    EXPECT_EQ(Names(dir_ / "metrics"), std::vector<std::string>{"ulvane.prom"});
    EXPECT_EQ(Parse(metrics()).Value("ulvane_backup_consecutive_failed_polls"), 0);
  }
  EXPECT_EQ(log_.text(), "");
}

// Failing to write the file fails no poll, and the log names each failure once, not on every
// poll: a failed rename names a new temporary file each time and still counts as the same.
TEST_F(AgentMetricsTest, WriteFailureIsLoggedOncePerCause) {
  const std::string missing = dir_ / "missing";
  const std::string path = missing + "/ulvane.prom";
  Agent agent(TestConfig(server_.url(), path), log_);
  for (int poll = 0; poll < 3; ++poll) ASSERT_TRUE(agent.Poll(ctx_));
  EXPECT_EQ(log_.text(), "ulvane-backup-agent: metrics: create temp file in " + missing +
                             ": no such file or directory\n");

  ASSERT_TRUE(std::filesystem::create_directory(missing));
  ASSERT_TRUE(agent.Poll(ctx_));
  EXPECT_EQ(Parse(path).Value("ulvane_backup_consecutive_failed_polls"), 0);

  std::filesystem::remove(path);
  ASSERT_TRUE(std::filesystem::create_directory(path));
  const size_t logged = log_.text().size();
  for (int poll = 0; poll < 3; ++poll) ASSERT_TRUE(agent.Poll(ctx_));
  const std::string after = log_.text().substr(logged);
  const std::string prefix = "ulvane-backup-agent: metrics: rename " + path + ".ulvane-backup.";
  EXPECT_EQ(after.rfind(prefix, 0), 0u) << after;
  EXPECT_TRUE(after.ends_with(" to " + path + ": is a directory\n")) << after;
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << after;
  EXPECT_EQ(Names(missing), std::vector<std::string>{"ulvane.prom"});
}

// The start line names the file at its end, and the first poll writes it.
TEST_F(AgentMetricsTest, StartLineNamesTheFile) {
  Agent agent(TestConfig(server_.url(), metrics()), log_);
  // The first wait comes after the first poll has written the file.
  std::promise<void> waiting;
  agent.UsePollWait([&](const base::Context& ctx, base::Wakeup* wakeup, base::Duration timeout) {
    waiting.set_value();
    return sys::WaitOrCancel(ctx, wakeup, timeout);
  });
  std::thread runner([&] { EXPECT_TRUE(agent.Run(ctx_)); });
  const bool polled = waiting.get_future().wait_for(10s) == std::future_status::ready;
  ctx_.Cancel();
  runner.join();
  ASSERT_TRUE(polled) << log_.text();
  ASSERT_TRUE(std::filesystem::exists(metrics())) << log_.text();
  const std::string text = log_.text();
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "ulvane-backup-agent: starting: server=" + server_.url() +
                " token=secret-token\u2026 poll=15s rescan=10m0s timeout=5s dry-run=false "
                "metrics=" +
                metrics());
  EXPECT_EQ(Parse(metrics()).Value("ulvane_backup_consecutive_failed_polls"), 0);
}

// Without a metrics file, and in a dry run, nothing is written anywhere: not in the working
// directory (where an empty path would lead) and not at the path given.
TEST(NoMetricsTest, UnsetOrDryRunWritesNothing) {
  for (const bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run ? "dry run" : "unset");
    TempDir dir;
    // In a child, so that the working directory of the tests stays as it is; the server starts
    // there too, after the fork.
    const auto child = testing::RunInChild([&]() -> std::string {
      if (::chdir(dir.path().c_str()) != 0) return "chdir failed";
      SyncServer server;
      base::StringWriter log;
      auto cfg = TestConfig(server.url(), dry_run ? dir / "ulvane.prom" : "");
      cfg.dry_run = dry_run;
      Agent agent(cfg, log);
      base::Context ctx;
      if (!agent.Poll(ctx) || !agent.Poll(ctx)) return "poll failed: " + log.text();
      std::string seen = log.text();
      for (const auto& name : Names(dir.path())) seen += "file: " + name + "\n";
      return seen;
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.output, "");
  }
}

}  // namespace
}  // namespace ulvane::agent

namespace ulvane::agent {
namespace {

// With a destroy delay the file tells what waits in the trash, as the last scan found it; without
// one it has no trash families at all, as before.
TEST_F(AgentMetricsTest, TrashFiguresOnlyWithADelay) {
  for (const bool delay : {false, true}) {
    SCOPED_TRACE(delay ? "delay" : "no delay");
    std::filesystem::remove_all(root());
    ASSERT_TRUE(std::filesystem::create_directories(root() + "/old"));
    WriteFile(root() + "/old/segment", std::string(100000, 's'));
    server_.SetAnswers(
        {{200, Desired(1, {{"web-01", "active"}}, {"old"})}, {200, R"({"desired_version":1})"}});
    auto cfg = TestConfig(server_.url(), metrics());
    if (delay) cfg.destroy_delay = 168h;
    Agent agent(cfg, log_);
    ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
    Parsed parsed = Parse(metrics());
    EXPECT_EQ(parsed.Value("ulvane_backup_directories_destroyed_total"), 1);
    // Not scanned since the move: the figures are not known yet.
    EXPECT_TRUE(parsed.Of("ulvane_backup_trash_entries").empty());
    ASSERT_TRUE(agent.Poll(ctx_)) << log_.text();
    parsed = Parse(metrics());
    for (const char* family : {"ulvane_backup_trash_entries", "ulvane_backup_trash_bytes"}) {
      EXPECT_EQ(parsed.types.count(family), delay ? 1u : 0u) << family;
    }
    if (delay) {
      EXPECT_EQ(parsed.Value("ulvane_backup_trash_entries"), 1);
      EXPECT_GE(parsed.Value("ulvane_backup_trash_bytes"), 100000);
      EXPECT_LT(parsed.Value("ulvane_backup_trash_bytes"), 200000);
      // The repositories are the desired ones: the trash is not among them.
      EXPECT_EQ(parsed.Of("ulvane_backup_repository_exists").size(), 1u);
    }
  }
}

}  // namespace
}  // namespace ulvane::agent
