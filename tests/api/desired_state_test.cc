#include "api/desired_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ulvane::api {
namespace {

using namespace std::string_literals;

DesiredState ManyShortTexts() {
  // More distinct short texts than the shared table has slots, so that slots are taken over while
  // earlier references to them stay in use.
  DesiredState state{"/srv/borg", "/home/borg/.ssh/authorized_keys", {}, {}};
  for (int r = 0; r < 150; ++r) {
    DesiredRepository repository{fmt::format("client-{}", r),
                                 r % 2 == 0 ? "borg" : "b",
                                 fmt::format("s{}", r % 70),
                                 std::nullopt,
                                 {}};
    for (int k = 0; k < 3; ++k) {
      repository.keys.push_back({fmt::format("key-{}", (r * 7 + k) % 97),
                                 k == 0 ? "append_only" : fmt::format("mode{}", r % 80),
                                 fmt::format("ssh-ed25519 AAAA{:04} c", r * 3 + k)});
    }
    state.repositories.push_back(std::move(repository));
  }
  return state;
}

TEST(PackedStateTest, UnpacksToTheStateItWasPackedFrom) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const DesiredState cases[] = {
      {},
      {"/r", "", {}, {}},
      {"", "", {{}}, {""}},
      {"/srv/borg",
       "/k",
       {{"web-01", "borg", "active", 0, {{"laptop", "append_only", "ssh-ed25519 AAAA x"}, {}}},
        {"db", "", "disabled", std::nullopt, {}},
        {"big", "borg", "active", max, {{"a", "normal", "k1"}, {"a", "normal", "k1"}}},
        {"neg", "borg", "active", min, {{"", "", ""}}}},
       {"gone", "", "gone"}},
      // NUL bytes and text that is not UTF-8 are kept byte for byte.
      {"/r\0x"s, "k\0"s, {{"d\0"s, "\xff"s, "a\0"s, 1, {{"\0"s, "\0\0"s, "p\0q"s}}}}, {"\0"s}},
      // Short texts repeated, and more of them than the shared table holds.
      ManyShortTexts(),
  };
  for (const DesiredState& state : cases) {
    const PackedState packed(state);
    EXPECT_EQ(packed.Unpack(), state) << ::testing::PrintToString(state.repo_root);
    // A copy stands on its own once the original is gone.
    auto original = std::make_unique<PackedState>(state);
    const PackedState copy = *original;
    original.reset();
    EXPECT_EQ(copy.Unpack(), state);
  }
}

TEST(PackedStateTest, ViewsReadTheFields) {
  const PackedState packed(DesiredState{
      "/srv",
      "/k",
      {{"a", "borg", "active", 5, {{"n1", "append_only", "key one"}, {"n2", "normal", "key two"}}},
       {"b", "", "disabled", std::nullopt, {}}},
      {"x", "y"}});
  EXPECT_EQ(packed.repo_root(), "/srv");
  EXPECT_EQ(packed.authorized_keys_path(), "/k");
  const auto repositories = packed.repositories();
  ASSERT_EQ(repositories.size(), 2u);
  EXPECT_EQ(repositories[0].directory, "a");
  EXPECT_EQ(repositories[0].kind, "borg");
  EXPECT_EQ(repositories[0].quota_bytes, 5);
  EXPECT_EQ(repositories[1].state, "disabled");
  EXPECT_EQ(repositories[1].quota_bytes, std::nullopt);
  EXPECT_TRUE(repositories[1].keys.empty());
  std::vector<KeyView> keys;
  for (const KeyView key : repositories[0].keys) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<KeyView>{{"n1", "append_only", "key one"}, {"n2", "normal", "key two"}}));
  std::vector<std::string_view> destroy(packed.destroy().begin(), packed.destroy().end());
  EXPECT_EQ(destroy, (std::vector<std::string_view>{"x", "y"}));
}

TEST(PackedStateTest, EqualByFieldsNotByLayout) {
  const DesiredState base{"/r",
                          "/k",
                          {{"a", "borg", "active", 1, {{"n", "normal", "key"}}},
                           {"b", "borg", "active", std::nullopt, {}}},
                          {"x"}};
  // The same state laid out otherwise: texts added in another order, a list replaced.
  PackedStateBuilder builder;
  builder.AddDestroy("x");
  builder.AddRepository({"zzz", "borg", "active", 9, {{"q", "q", "q"}}});
  builder.ClearRepositories();
  for (const auto& repository : base.repositories) builder.AddRepository(repository);
  builder.SetAuthorizedKeysPath("/k");
  builder.SetRepoRoot("/r");
  const PackedState rebuilt = builder.Finish();
  EXPECT_EQ(rebuilt, PackedState(base));
  // The replaced list's texts went with it.
  EXPECT_EQ(rebuilt.HeapBytes(), PackedState(base).HeapBytes());

  const auto changed = [&](auto change) {
    DesiredState state = base;
    change(state);
    return PackedState(state);
  };
  const PackedState differing[] = {
      changed([](DesiredState& s) { s.repo_root = "/s"; }),
      changed([](DesiredState& s) { s.authorized_keys_path.clear(); }),
      changed([](DesiredState& s) { s.repositories.pop_back(); }),
      changed([](DesiredState& s) { s.repositories[0].directory = "A"; }),
      changed([](DesiredState& s) { s.repositories[0].kind = ""; }),
      changed([](DesiredState& s) { s.repositories[0].state = "disabled"; }),
      changed([](DesiredState& s) { s.repositories[0].quota_bytes.reset(); }),
      changed([](DesiredState& s) { s.repositories[1].quota_bytes = 0; }),
      changed([](DesiredState& s) { s.repositories[0].keys[0].name = "m"; }),
      changed([](DesiredState& s) { s.repositories[0].keys[0].access_mode = "append_only"; }),
      changed([](DesiredState& s) { s.repositories[0].keys[0].public_key += " "; }),
      // The same key moved to the next repository.
      changed([](DesiredState& s) { std::swap(s.repositories[0].keys, s.repositories[1].keys); }),
      changed([](DesiredState& s) { s.repositories[0].keys.push_back({}); }),
      changed([](DesiredState& s) { s.destroy.clear(); }),
      changed([](DesiredState& s) { s.destroy[0] = "y"; }),
  };
  for (size_t i = 0; i < std::size(differing); ++i) {
    EXPECT_NE(differing[i], PackedState(base)) << "change " << i;
  }
}

TEST(PackedStateTest, SmallerThanTheStateFieldByField) {
  // Repositories as a server sends them: the same kinds, states, modes and key names again and
  // again, one ed25519 key text each.
  DesiredState state{"/srv/borg", "/home/borg/.ssh/authorized_keys", {}, {}};
  size_t field_by_field = 0;
  for (int r = 0; r < 1000; ++r) {
    DesiredRepository repository{
        fmt::format("client-{:05}", r), "borg", "active", std::nullopt, {}};
    for (int k = 0; k < 5; ++k) {
      repository.keys.push_back(
          {fmt::format("key-{}", k), k % 2 == 0 ? "append_only" : "normal",
           fmt::format("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI{:043}", r * 5 + k)});
      field_by_field += sizeof(DesiredKey) + repository.keys.back().public_key.capacity();
    }
    field_by_field += sizeof(DesiredRepository);
    state.repositories.push_back(std::move(repository));
  }
  const PackedState packed(state);
  ASSERT_EQ(packed.Unpack(), state);
  // Each key's text once, with a few bytes around it (its repository's share included); field by
  // field, a key costs 96 bytes of strings before its text.
  EXPECT_LT(packed.HeapBytes(), 5000 * (80 + 40));
  EXPECT_LT(packed.HeapBytes() * 3, field_by_field * 2);
}

}  // namespace
}  // namespace ulvane::api
