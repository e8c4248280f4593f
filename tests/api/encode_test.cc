/*
 * Checks the JSON encoding of sync requests and observed state, byte for byte. EncodeSyncRequest
 * always writes agent_version and applied_version, writes observed_hash only when it is non-empty
 * and observed only when it is set, and places EncodeObservedState's output under observed. The
 * tests pin member order, the rules for leaving out absent or capacity members, string escaping
 * through AppendJsonString, and RFC 3339 time output. A time that cannot be written fails the
 * whole encoding, and the error names the field path; the request form adds the prefix
 * "observed.".
 */
#include "api/encode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace ulvane::api {
namespace {

// Sets only directory and exists, so size_bytes, last_activity_at and borg_repo_id stay absent and
// the encoder leaves them out, as the "beta" entry below shows.
ObservedRepository Repo(std::string dir, bool exists) {
  ObservedRepository repo;
  repo.directory = std::move(dir);
  repo.exists = exists;
  return repo;
}

// Records a failure without aborting and returns an empty string in that case, so the caller's
// comparison with the expected text fails too instead of reading an empty result.
std::string MustEncode(const SyncRequest& request) {
  auto body = EncodeSyncRequest(request);
  EXPECT_TRUE(body.has_value()) << body.error().message();
  return body.value_or("");
}

// With only agent_version set, applied_version is still written as null while observed_hash and
// observed are left out; the size check pins the exact byte count.
TEST(EncodeSyncRequestTest, FirstRequestIsTheFixed49Bytes) {
  SyncRequest request;
  request.agent_version = "v0.1.1";
  const std::string body = MustEncode(request);
  EXPECT_EQ(body, R"({"agent_version":"v0.1.1","applied_version":null})");
  EXPECT_EQ(body.size(), 49u);
}

TEST(EncodeSyncRequestTest, TopLevelMembers) {
  const std::string hash = "sha256:" + std::string(64, 'a');
  struct Case {
    const char* name;
    SyncRequest request;
    std::string want;
  };
  // Only std::nullopt gives null: a zero applied_version is written as 0 and an empty
  // agent_version as "", while an empty observed_hash is left out. The int64 extremes check that
  // the whole range, minimum included, is written without overflow. A default ObservedState
  // encodes as its three unconditional members, with null for the absent lists, and comes after
  // observed_hash.
  const Case cases[] = {
      {"applied and hashed",
       {"v0.1.1", 42, hash, nullptr},
       R"({"agent_version":"v0.1.1","applied_version":42,"observed_hash":")" + hash + R"("})"},
      {"empty version still written, zero version is present",
       {"", 0, "", nullptr},
       R"({"agent_version":"","applied_version":0})"},
      {"negative limit",
       {"v", std::numeric_limits<int64_t>::min(), "", nullptr},
       R"({"agent_version":"v","applied_version":-9223372036854775808})"},
      {"positive limit",
       {"v", std::numeric_limits<int64_t>::max(), "", nullptr},
       R"({"agent_version":"v","applied_version":9223372036854775807})"},
      {"observed after hash",
       {"v", std::nullopt, "h", std::make_shared<const ObservedState>()},
       R"({"agent_version":"v","applied_version":null,"observed_hash":"h","observed":)"
       R"({"authorized_keys_drift":false,"repositories":null,"unmanaged":null}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustEncode(c.request), c.want) << c.name;
  }
}

// Fills every member once. size_bytes 0 and free_bytes 0 check that zero counts as present, and
// the second repository has no measurements at all.
ObservedState FullState() {
  ObservedState state;
  state.hostname = "store-1";
  state.filesystem = ObservedFilesystem{"/srv/backup", 1000, 0};
  state.authorized_keys_drift = true;
  ObservedRepository measured = Repo("alpha", true);
  measured.size_bytes = 0;
  measured.last_activity_at = base::Timestamp{1741944413, 589790000};
  measured.borg_repo_id = "0123abcd";
  state.repositories = {{measured, Repo("beta", false)}};
  state.unmanaged = {{Repo("stray", true)}};
  return state;
}

// Pins member order at each level: hostname, filesystem, authorized_keys_drift, repositories and
// unmanaged, then directory, exists, size_bytes, last_activity_at and borg_repo_id inside a
// repository. The 589790000 nanoseconds are written as .58979, with trailing zeros dropped.
TEST(EncodeObservedStateTest, FullReportInFieldOrder) {
  SyncRequest request;
  request.agent_version = "v0.1.1";
  request.applied_version = 7;
  request.observed = std::make_shared<const ObservedState>(FullState());
  EXPECT_EQ(MustEncode(request),
            R"({"agent_version":"v0.1.1","applied_version":7,"observed":{"hostname":"store-1",)"
            R"("filesystem":{"path":"/srv/backup","total_bytes":1000,"free_bytes":0},)"
            R"("authorized_keys_drift":true,"repositories":[{"directory":"alpha","exists":true,)"
            R"("size_bytes":0,"last_activity_at":"2025-03-14T09:26:53.58979Z",)"
            R"("borg_repo_id":"0123abcd"},{"directory":"beta","exists":false}],)"
            R"("unmanaged":[{"directory":"stray","exists":true}]}})");
}

// with_capacity false drops total_bytes and free_bytes but keeps path. A present but empty list is
// written as [] and an absent one as null. An empty hostname is left out, yet an empty path is
// written.
TEST(EncodeObservedStateTest, OmissionRules) {
  struct Case {
    const char* name;
    ObservedState state;
    bool with_capacity;
    std::string want;
  };
  ObservedState digest_example;
  digest_example.hostname = "h";
  digest_example.filesystem = ObservedFilesystem{"/srv/backup", 500, 100};
  // emplace makes the lists present but empty, which is what turns null into [].
  digest_example.repositories.emplace();
  digest_example.unmanaged.emplace();
  ObservedState only_total;
  // A total of 5 with no free value: total_bytes is written alone, and free_bytes is left out
  // rather than written as null.
  only_total.filesystem = ObservedFilesystem{"", 5, std::nullopt};
  only_total.repositories.emplace();
  const Case cases[] = {
      {"digest form leaves out capacity", digest_example, false,
       R"({"hostname":"h","filesystem":{"path":"/srv/backup"},"authorized_keys_drift":false,)"
       R"("repositories":[],"unmanaged":[]})"},
      {"report form keeps capacity", digest_example, true,
       R"({"hostname":"h","filesystem":{"path":"/srv/backup","total_bytes":500,)"
       R"("free_bytes":100},"authorized_keys_drift":false,"repositories":[],"unmanaged":[]})"},
      {"empty path written, absent free left out, absent list null", only_total, true,
       R"({"filesystem":{"path":"","total_bytes":5},"authorized_keys_drift":false,)"
       R"("repositories":[],"unmanaged":null})"},
      {"nothing measured", ObservedState{}, true,
       R"({"authorized_keys_drift":false,"repositories":null,"unmanaged":null})"},
  };
  for (const Case& c : cases) {
    auto got = EncodeObservedState(c.state, c.with_capacity);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Derives the digest form from the report text, so any difference in order or escaping between the
// two encoders shows up as a mismatch.
TEST(EncodeObservedStateTest, DigestFormMatchesReportLessCapacity) {
  // The digest hashes exactly what the report's `observed` member holds, minus capacity.
  ObservedState state = FullState();
  SyncRequest request;
  request.observed = std::make_shared<const ObservedState>(state);
  const std::string report = MustEncode(request);
  auto digest_form = EncodeObservedState(state, false);
  ASSERT_TRUE(digest_form.has_value());
  // Skips past the 11 bytes of "observed": (quote, eight letters, quote, colon).
  std::string expected = report.substr(report.find("\"observed\":") + 11);
  // Drops the request's closing brace, leaving only the observed object.
  expected.pop_back();
  const std::string capacity = R"(,"total_bytes":1000,"free_bytes":0)";
  // Cuts the capacity members out of the filesystem object.
  expected.erase(expected.find(capacity), capacity.size());
  EXPECT_EQ(*digest_form, expected);
  // Leaving capacity out of the digest form does not clear it in the state itself.
  EXPECT_EQ(state.filesystem->total_bytes, 1000);
}

TEST(AppendJsonStringTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},                  // cut sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xe2\x80\xa8", R"("\ufffd\u2028")"},
  };
  for (const Case& c : cases) {
    // The output starts as "x" to show that the function appends and keeps what is already there.
    std::string out = "x";
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << "input " << ::testing::PrintToString(c.in);
  }
}

// hostname goes through the same escaping as any string: markup characters, newline, control byte
// and a lone invalid byte.
TEST(EncodeObservedStateTest, HostnameIsEscapedInPlace) {
  ObservedState state;
  state.hostname = "a<b&c\n\x01\xff";
  auto got = EncodeObservedState(state, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"hostname":"a\u003cb\u0026c\n\u0001\ufffd","authorized_keys_drift":false,)"
                  R"("repositories":null,"unmanaged":null})");
}

// Encodes one repository with only last_activity_at set and slices the quoted time out between a
// fixed prefix and suffix. An error, or any other surrounding text, comes back as a labelled
// string that fails the comparison.
std::string EncodeTime(base::Timestamp t) {
  ObservedState state;
  ObservedRepository repo = Repo("r", true);
  repo.last_activity_at = t;
  state.repositories = {{repo}};
  auto got = EncodeObservedState(state, true);
  if (!got) return "error: " + got.error().message();
  const std::string prefix = R"({"authorized_keys_drift":false,"repositories":[{"directory":"r",)"
                             R"("exists":true,"last_activity_at":)";
  const std::string suffix = R"(}],"unmanaged":null})";
  // rfind with position 0 is a starts-with test.
  if (got->rfind(prefix, 0) != 0 || !got->ends_with(suffix)) return "unexpected: " + *got;
  return got->substr(prefix.size(), got->size() - prefix.size() - suffix.size());
}

// Times are written in UTC with a Z suffix and no fraction when nanos is 0; otherwise up to nine
// digits are written with trailing zeros trimmed, so 1 ns keeps all nine. For negative seconds,
// nanos still counts forward: -1 s plus 250000000 ns is written as 23:59:59.25 of the day before
// the epoch. The written years run from 0000 to 9999.
TEST(EncodeTimeTest, RFC3339InUTC) {
  struct Case {
    base::Timestamp t;
    const char* want;
  };
  const Case cases[] = {
      {{1709208000, 500'000'000}, R"("2024-02-29T12:00:00.5Z")"},
      {{1709208000, 0}, R"("2024-02-29T12:00:00Z")"},
      {{1741944413, 589'790'000}, R"("2025-03-14T09:26:53.58979Z")"},
      {{1741944413, 1}, R"("2025-03-14T09:26:53.000000001Z")"},
      {{1741944413, 999'999'999}, R"("2025-03-14T09:26:53.999999999Z")"},
      {{0, 0}, R"("1970-01-01T00:00:00Z")"},
      {{-1, 0}, R"("1969-12-31T23:59:59Z")"},
      {{-1, 250'000'000}, R"("1969-12-31T23:59:59.25Z")"},
      {{951868800 - 1, 0}, R"("2000-02-29T23:59:59Z")"},
      {{-62167219200, 0}, R"("0000-01-01T00:00:00Z")"},
      {{253402300799, 999'999'999}, R"("9999-12-31T23:59:59.999999999Z")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeTime(c.t), c.want) << c.t.seconds << "." << c.t.nanos;
  }
}

// Years outside 0 to 9999 and nanos outside 0 to 999999999 fail. The int64 extremes still produce
// a year in the message, so working out the year does not overflow there. The bad time sits in the
// second unmanaged entry after a valid repositories list, which checks both the index and that the
// earlier list does not hide the error.
TEST(EncodeTimeTest, UnwritableTimeFailsWholeEncoding) {
  struct Case {
    base::Timestamp t;
    const char* want;
  };
  const Case cases[] = {
      {{253402300800, 0}, "year 10000 outside 0 to 9999"},
      {{-62167219201, 0}, "year -1 outside 0 to 9999"},
      {{std::numeric_limits<int64_t>::max(), 0}, "year 292277026596 outside 0 to 9999"},
      {{std::numeric_limits<int64_t>::min(), 0}, "year -292277022657 outside 0 to 9999"},
      {{0, 1'000'000'000}, "nanoseconds 1000000000 outside 0 to 999999999"},
      {{0, -1}, "nanoseconds -1 outside 0 to 999999999"},
  };
  for (const Case& c : cases) {
    ObservedState state;
    ObservedRepository bad = Repo("late", true);
    bad.last_activity_at = c.t;
    state.repositories = {{Repo("fine", true)}};
    state.unmanaged = {{Repo("x", true), bad}};
    SyncRequest request;
    request.agent_version = "v0.1.1";
    request.observed = std::make_shared<const ObservedState>(state);
    auto got = EncodeSyncRequest(request);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(),
              std::string("observed.unmanaged[1].last_activity_at: ") + c.want);
    auto digest_form = EncodeObservedState(state, false);
    ASSERT_FALSE(digest_form.has_value());
    EXPECT_EQ(digest_form.error().message(),
              std::string("unmanaged[1].last_activity_at: ") + c.want);
  }
}

}  // namespace
}  // namespace ulvane::api
