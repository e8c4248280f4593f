/*
 * Tests a DevServer that SetUp builds from a freshly written desired-state file, a token, a
 * repository root and a report path, and then starts. The tests call HandleSync directly with an
 * authorization header and a body, with no network in between. The Sync helper requires status 200
 * and returns the parsed answer. Everything the server logs goes to out_, so the tests search that
 * text for expected lines. Covered are token checks, version bumps when the file changes, keeping
 * the last good state, asking for a report until one for the observed hash arrives, tolerating
 * ill-typed reports, and HumanBytes.
 */
#include "devserver/dev_server.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ulvane::devserver {
namespace {

using nlohmann::json;
using ulvane::testing::ReadFile;
using ulvane::testing::TempDir;
using ulvane::testing::WriteFile;

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file's repo_root differs from the one passed in Options, so a later check can show which
    // of the two the server sends.
    WriteFile(dir_ / "desired.json",
              R"({"repo_root":"/srv/borg","repositories":[{"directory":"a"}]})");
    server_ = std::make_unique<DevServer>(Options{.token = "tok",
                                                  .desired_path = dir_ / "desired.json",
                                                  .repo_root = dir_ / "repos",
                                                  .authorized_keys = "",
                                                  .report_path = dir_ / "report.json"},
                                          out_);
    // SetUp writes the file before Start, so the first sync already sees desired version 1.
    ASSERT_TRUE(server_->Start());
  }
  json Sync(const std::string& body) {
    const auto answer = server_->HandleSync("Bearer tok", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body);
  }

  TempDir dir_;
  base::StringWriter out_;
  std::unique_ptr<DevServer> server_;
};

TEST_F(DevServerTest, RejectsWrongOrMissingToken) {
  // Each string differs from "Bearer tok" in one way: it is empty, lacks the token, has a shorter
  // or longer token, uses a lowercase scheme, or uses another scheme. Every one of them must get
  // 401.
  for (const char* auth : {"", "Bearer", "Bearer to", "Bearer tokk", "bearer tok", "Basic tok"}) {
    const auto answer = server_->HandleSync(auth, R"({"agent_version":"v"})");
    EXPECT_EQ(answer.status, 401) << auth;
    EXPECT_EQ(json::parse(answer.body)["error"], "unauthorized") << auth;
  }
}

TEST_F(DevServerTest, SendsDesiredOnlyWhileAgentIsBehindAndBumpsOnChange) {
  // A null applied_version means the agent has applied nothing, so it is behind version 1 and gets
  // the desired state.
  json a = Sync(R"({"agent_version":"v","applied_version":null})");
  EXPECT_EQ(a["desired_version"], 1);
  ASSERT_TRUE(a.contains("desired"));
  EXPECT_EQ(a["desired"]["repo_root"], dir_ / "repos");  // the override wins
  // Once the applied version equals the desired version, the answer carries only the version.
  EXPECT_FALSE(Sync(R"({"applied_version":1})").contains("desired"));

  // New content in the file must raise the version from 1 to 2.
  WriteFile(dir_ / "desired.json", R"({"repositories":[]})");
  a = Sync(R"({"applied_version":1})");
  EXPECT_EQ(a["desired_version"], 2);
  EXPECT_TRUE(a.contains("desired"));

  // A broken file keeps the last good state and version.
  WriteFile(dir_ / "desired.json", R"({"repositories":[)");
  // The agent is already at 2, and the broken file did not raise the version, so no desired state
  // is sent.
  a = Sync(R"({"applied_version":2})");
  EXPECT_EQ(a["desired_version"], 2);
  EXPECT_FALSE(a.contains("desired"));
  EXPECT_NE(out_.text().find("not a JSON object; keeping desired version 2"), std::string::npos);
}

TEST_F(DevServerTest, AsksForReportUntilItHasTheDigestAndKeepsTheLastOne) {
  // Without an observed_hash there is nothing to ask a report for.
  EXPECT_FALSE(Sync(R"({"applied_version":1})").contains("want_report"));
  // The server holds no report for this hash yet, so it asks for one.
  EXPECT_EQ(Sync(R"({"applied_version":1,"observed_hash":"sha256:aa"})")["want_report"], true);
  // Sending the observed object together with the hash gives the server its report. From then on
  // that hash no longer triggers want_report.
  const json report = Sync(
      R"({"applied_version":1,"observed_hash":"sha256:aa","observed":{"hostname":"h",)"
      R"("filesystem":{"path":"/r","total_bytes":2048,"free_bytes":1536},"authorized_keys_drift":true,)"
      R"("repositories":[{"directory":"a","exists":true,"size_bytes":5000,"last_activity_at":"2026-01-02T03:04:05Z"},)"
      R"({"directory":"b","exists":false}],"unmanaged":[]}})");
  EXPECT_FALSE(report.contains("want_report"));
  EXPECT_FALSE(
      Sync(R"({"applied_version":1,"observed_hash":"sha256:aa"})").contains("want_report"));
  // A different hash makes the stored report stale, so the server asks again.
  EXPECT_EQ(Sync(R"({"applied_version":1,"observed_hash":"sha256:bb"})")["want_report"], true);

  EXPECT_EQ(json::parse(ReadFile(dir_ / "report.json"))["hostname"], "h");
  const std::string& text = out_.text();
  EXPECT_NE(text.find("report from host h (sha256:aa)"), std::string::npos) << text;
  // 1536 and 2048 bytes are printed as 1.5 and 2.0 KiB.
  EXPECT_NE(text.find("filesystem /r: 1.5 KiB free of 2.0 KiB"), std::string::npos) << text;
  // 5000 / 1024 = 4.88, which rounds to 4.9 KiB.
  EXPECT_NE(text.find("4.9 KiB  last activity 2026-01-02T03:04:05Z"), std::string::npos) << text;
  EXPECT_NE(text.find("b                    missing"), std::string::npos) << text;
  EXPECT_NE(text.find("authorized_keys drift: yes, corrected"), std::string::npos) << text;
}

TEST_F(DevServerTest, OddReportsAndBodiesNeverThrow) {
  // Bodies that are not JSON objects, whether unparsable or an array, get 400 instead of an
  // exception.
  EXPECT_EQ(server_->HandleSync("Bearer tok", "not json").status, 400);
  EXPECT_EQ(server_->HandleSync("Bearer tok", "[]").status, 400);
  // Values of the wrong kind are shown as unknown instead of failing the exchange.
  Sync(R"({"observed_hash":"x","observed":{"hostname":5,"filesystem":{"path":1,"total_bytes":"x"},)"
       R"("repositories":[1,{"directory":2,"exists":"yes","size_bytes":"big"}],"unmanaged":{}}})");
  EXPECT_NE(out_.text().find("report from host (unknown)"), std::string::npos) << out_.text();
}

TEST(HumanBytesTest, Table) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {10485760, "10.0 MiB"},
               {-5, "-5 B"},
               {int64_t{1} << 40, "1.0 TiB"}};
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace ulvane::devserver
