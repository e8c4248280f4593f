/*
 * Tests that Hash digests an observed state as "sha256:" plus the hex SHA-256 of its encoding
 * without capacity. The first test checks this against the system sha256sum tool on hand-written
 * JSON. The other tests run one change at a time against a common sample: changing disk capacity
 * must leave the digest as it was, while changing any other reported fact must alter it. An
 * instant the encoder cannot write makes Hash fail with a wrapped error.
 */
#include "observe/hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api/encode.h"
#include "support/temp_dir.h"

namespace ulvane::observe {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Gives a reference digest made outside the code under test: the bytes go to a temporary file, and
// the first token sha256sum prints is its 64-character hex digest, read into a buffer with room
// for the terminator.
std::string Sha256sum(const std::string& bytes) {
  ulvane::testing::TempDir tmp;
  ulvane::testing::WriteFile(tmp / "bytes", bytes);
  FILE* pipe = ::popen(("sha256sum " + (tmp / "bytes")).c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  char hex[65] = {};
  EXPECT_EQ(std::fscanf(pipe, "%64s", hex), 1);
  ::pclose(pipe);
  return hex;
}

// When Hash fails, the test is marked failed with the error's message, and the empty result makes
// the caller's comparison fail as well.
std::string MustHash(const api::ObservedState& state) {
  auto digest = Hash(state);
  EXPECT_TRUE(digest.has_value()) << digest.error().message();
  return digest.value_or("");
}

// One repository has every optional field set and one has only a directory. The empty unmanaged
// list is present, not null, so the "lists null" case below really changes something.
api::ObservedState Sample() {
  api::ObservedState state;
  state.hostname = "storage-1";
  state.filesystem = api::ObservedFilesystem{"/srv/backup", 1000000, 400000};
  state.repositories.emplace();
  api::ObservedRepository repo;
  repo.directory = "alpha";
  repo.exists = true;
  repo.size_bytes = 8192;
  repo.last_activity_at = base::Timestamp{1700000000, 123456789};
  repo.borg_repo_id = "0123abcd";
  state.repositories->push_back(repo);
  api::ObservedRepository missing;
  missing.directory = "beta";
  state.repositories->push_back(missing);
  state.unmanaged.emplace();
  return state;
}

TEST(HashTest, DigestsTheEncodingWithoutCapacity) {
  api::ObservedState state;
  state.hostname = "h";
  state.filesystem = api::ObservedFilesystem{"/srv/backup", 987654321, 12345};
  state.repositories.emplace();
  state.unmanaged.emplace();
  // The expected encoding leaves out total and free bytes entirely but still writes the default
  // false drift flag.
  const std::string bytes =
      R"({"hostname":"h","filesystem":{"path":"/srv/backup"},"authorized_keys_drift":false,)"
      R"("repositories":[],"unmanaged":[]})";
  const std::string digest = MustHash(state);
  EXPECT_EQ(digest, "sha256:" + Sha256sum(bytes));
  EXPECT_THAT(digest, MatchesRegex("sha256:[0-9a-f]{64}"));
  // 71 is 7 characters for "sha256:" plus 64 hex digits.
  EXPECT_EQ(digest.size(), 71u);

  // The state keeps its capacity for the full report.
  ASSERT_TRUE(state.filesystem.has_value());
  // Hash must not strip the capacity from the caller's state, because the full report encoded next
  // still needs it.
  EXPECT_EQ(state.filesystem->total_bytes, 987654321);
  EXPECT_EQ(state.filesystem->free_bytes, 12345);
  auto full = api::EncodeObservedState(state, /*with_capacity=*/true);
  ASSERT_TRUE(full.has_value());
  EXPECT_THAT(*full, HasSubstr(R"("total_bytes":987654321,"free_bytes":12345)"));
}

TEST(HashTest, CapacityNeverChangesTheDigest) {
  const std::string base = MustHash(Sample());
  const std::vector<std::function<void(api::ObservedState&)>> capacity_changes = {
      [](auto& s) { s.filesystem->total_bytes = 1; },
      [](auto& s) { s.filesystem->free_bytes = 0; },
      [](auto& s) { s.filesystem->total_bytes.reset(); },
      [](auto& s) {
        s.filesystem->total_bytes.reset();
        s.filesystem->free_bytes.reset();
      },
  };
  // Each change starts from a fresh Sample, so no change carries over into the next one.
  for (size_t i = 0; i < capacity_changes.size(); ++i) {
    api::ObservedState state = Sample();
    capacity_changes[i](state);
    EXPECT_EQ(MustHash(state), base) << "change " << i;
  }
}

TEST(HashTest, EveryReportedFactChangesTheDigest) {
  const std::string base = MustHash(Sample());
  // Among the cases: a size of 0 on the missing repository must differ from an absent size, a
  // trailing slash on the path counts as a change, and so do repository order and a list changing
  // from empty to null.
  const struct {
    const char* what;
    std::function<void(api::ObservedState&)> change;
  } cases[] = {
      {"hostname", [](auto& s) { s.hostname = "storage-2"; }},
      {"hostname emptied", [](auto& s) { s.hostname.clear(); }},
      {"filesystem absent", [](auto& s) { s.filesystem.reset(); }},
      {"filesystem path", [](auto& s) { s.filesystem->path = "/srv/backup/"; }},
      {"drift", [](auto& s) { s.authorized_keys_drift = true; }},
      {"size by one byte", [](auto& s) { *(*s.repositories)[0].size_bytes += 1; }},
      {"size absent", [](auto& s) { (*s.repositories)[0].size_bytes.reset(); }},
      {"missing repository with size 0", [](auto& s) { (*s.repositories)[1].size_bytes = 0; }},
      {"time by one nanosecond",
       [](auto& s) { (*s.repositories)[0].last_activity_at->nanos += 1; }},
      {"time absent", [](auto& s) { (*s.repositories)[0].last_activity_at.reset(); }},
      {"repository id", [](auto& s) { (*s.repositories)[0].borg_repo_id = "0123abce"; }},
      {"exists", [](auto& s) { (*s.repositories)[1].exists = true; }},
      {"directory", [](auto& s) { (*s.repositories)[1].directory = "gamma"; }},
      {"order", [](auto& s) { std::swap((*s.repositories)[0], (*s.repositories)[1]); }},
      {"moved to unmanaged",
       [](auto& s) {
         // The entry keeps its content and only moves to the other list, so the digest must depend
         // on which list holds it.
         s.unmanaged->push_back((*s.repositories)[0]);
         s.repositories->erase(s.repositories->begin());
       }},
      {"lists null", [](auto& s) { s.unmanaged.reset(); }},
  };
  for (const auto& c : cases) {
    api::ObservedState state = Sample();
    c.change(state);
    EXPECT_NE(MustHash(state), base) << c.what;
  }
}

TEST(HashTest, UnencodableTimeIsAnError) {
  api::ObservedState state = Sample();
  // 10000-01-01T00:00:00Z
  (*state.repositories)[0].last_activity_at = base::Timestamp{253402300800, 0};
  // The encoder fails on a year past 9999. Hash prefixes its message and keeps the encoder's error
  // as the cause.
  auto digest = Hash(state);
  ASSERT_FALSE(digest.has_value());
  EXPECT_THAT(digest.error().message(), StartsWith("encode observed state: "));
  EXPECT_THAT(digest.error().message(), HasSubstr("10000"));
  ASSERT_NE(digest.error().cause(), nullptr);
}

}  // namespace
}  // namespace ulvane::observe
