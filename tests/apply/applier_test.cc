#include "apply/applier.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apply/authorized_keys.h"
#include "apply/key_fingerprint.h"
#include "support/run_in_child.h"
#include "support/temp_dir.h"

namespace ulvane::apply {

// Readable failure messages for the results compared below.
std::ostream& operator<<(std::ostream& out, ApplyMode mode) {
  return out << (mode == ApplyMode::kApply ? "apply" : "reconcile");
}
std::ostream& operator<<(std::ostream& out, KeyChangeKind kind) {
  switch (kind) {
    case KeyChangeKind::kGranted:
      return out << "granted";
    case KeyChangeKind::kRevoked:
      return out << "revoked";
    case KeyChangeKind::kAccessChanged:
      return out << "access changed";
  }
  return out << "?";
}
void PrintTo(const KeyAccess& access, std::ostream* out) {
  *out << (access.append_only ? "append-only" : "normal") << ", quota "
       << (access.quota_bytes ? std::to_string(*access.quota_bytes) : "none");
}
void PrintTo(const KeyChange& change, std::ostream* out) {
  *out << "{kind " << change.kind << ", " << change.directory << ", " << change.name << ", "
       << change.fingerprint.view() << ", ";
  PrintTo(change.access, out);
  *out << ", before ";
  PrintTo(change.before, out);
  *out << "}";
}
void PrintTo(const ApplyResult& result, std::ostream* out) {
  *out << "{created " << ::testing::PrintToString(result.created) << ", destroyed "
       << ::testing::PrintToString(result.destroyed) << ", drift " << result.drift << ", keys "
       << ::testing::PrintToString(result.key_changes) << "}";
}

namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Names = std::vector<std::string>;

const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey";

api::DesiredRepository Repo(std::string directory, std::string state = "active") {
  api::DesiredRepository repository;
  repository.directory = std::move(directory);
  repository.state = std::move(state);
  repository.keys = {{.name = "laptop", .access_mode = "append_only", .public_key = kKey}};
  return repository;
}

// The laptop key as Repo gives it.
const KeyAccess kAppendOnly{.append_only = true, .quota_bytes = std::nullopt};

KeyChange Change(KeyChangeKind kind, std::string directory, std::string name,
                 const std::string& public_key, KeyAccess access, KeyAccess before = {}) {
  return {.kind = kind,
          .directory = std::move(directory),
          .name = std::move(name),
          .fingerprint = KeyFingerprint(public_key),
          .access = access,
          .before = before};
}

KeyChange Granted(std::string directory) {
  return Change(KeyChangeKind::kGranted, std::move(directory), "laptop", kKey, kAppendOnly);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

Names Listing(const std::string& directory) {
  Names names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Everything below `root`: each entry's relative path, type, mode and, for files, content.
std::string Snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const struct stat st = LStat(entry.path());
    std::string value = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      // A large file by its size and a digest, so that a failure message stays readable.
      const std::string content = ReadFile(entry.path());
      value += content.size() <= 4096 ? " " + content
                                      : " " + std::to_string(content.size()) + " bytes, hash " +
                                            std::to_string(std::hash<std::string>{}(content));
    }
    if (S_ISLNK(st.st_mode)) value += " -> " + std::filesystem::read_symlink(entry.path()).string();
    entries[std::filesystem::relative(entry.path(), root)] = value;
  }
  std::string text;
  for (const auto& [path, value] : entries) text += path + ": " + value + "\n";
  return text;
}

class ApplierTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = dir / "srv/borg";
  std::string keys_dir = dir / "ssh";
  std::string keys = keys_dir + "/authorized_keys";

  void SetUp() override { ASSERT_EQ(::mkdir(keys_dir.c_str(), 0700), 0); }

  api::DesiredState State(std::vector<api::DesiredRepository> repositories,
                          Names destroy = {}) const {
    api::DesiredState desired;
    desired.repo_root = root;
    desired.authorized_keys_path = keys;
    desired.repositories = std::move(repositories);
    desired.destroy = std::move(destroy);
    return desired;
  }

  static ApplyResult MustApply(const api::DesiredState& desired, ApplyMode mode,
                               bool dry_run = false) {
    auto result = Applier{.dry_run = dry_run}.Apply(desired, mode);
    EXPECT_TRUE(result) << result.error().message();
    return result.value_or(ApplyResult{});
  }

  static std::string ApplyError(const api::DesiredState& desired, bool dry_run = false) {
    auto result = Applier{.dry_run = dry_run}.Apply(desired, ApplyMode::kApply);
    return result ? "no error" : result.error().message();
  }
};

TEST_F(ApplierTest, FirstApplyCreatesEverythingThenNothingChanges) {
  const auto desired = State({Repo("web-02"), Repo("web-01", "disabled"), Repo("nested/db")});
  const ApplyResult first = MustApply(desired, ApplyMode::kApply);
  // In the order received, whatever the state; the missing root comes along.
  // Keys in the block's order: repositories by directory.
  EXPECT_EQ(first, (ApplyResult{.created = {"web-02", "web-01", "nested/db"},
                                .destroyed = {},
                                .drift = false,
                                .key_changes = {Granted("nested/db"), Granted("web-02")}}));
  for (const std::string& path : {root, root + "/web-02", root + "/web-01", root + "/nested/db"}) {
    const struct stat st = LStat(path);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
  }
  EXPECT_EQ(ReadFile(keys), RenderBlock(desired));
  EXPECT_EQ(LStat(keys).st_mode & 07777, 0600u);

  const std::string before = Snapshot(dir.path());
  const ino_t inode = LStat(keys).st_ino;
  for (const ApplyMode mode : {ApplyMode::kReconcile, ApplyMode::kApply}) {
    EXPECT_EQ(MustApply(desired, mode), ApplyResult{});
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
  EXPECT_EQ(LStat(keys).st_ino, inode);
}

TEST_F(ApplierTest, AuthorizedKeysFileCases) {
  const auto desired = State({Repo("web-01")});
  const std::string block = RenderBlock(desired);
  const std::string stale =
      std::string(kBeginMarker) + "\nold line\n" + std::string(kEndMarker) + "\n";
  struct Case {
    std::string name;
    std::optional<std::string> existing;  // nullopt: no file
    ApplyMode mode;
    bool drift;
    std::string want;
  } cases[] = {
      {"missing file: created with the block alone", std::nullopt, ApplyMode::kReconcile, false,
       block},
      {"no block: appended, no drift when applying", "ssh-rsa AAAA admin", ApplyMode::kApply, false,
       "ssh-rsa AAAA admin\n" + block},
      {"no block: appended, no drift when reconciling", "ssh-rsa AAAA admin\n",
       ApplyMode::kReconcile, false, "ssh-rsa AAAA admin\n" + block},
      {"differing block when applying: rewritten, no drift", "a\n" + stale + "b\n",
       ApplyMode::kApply, false, "a\n" + block + "b\n"},
      {"differing block when reconciling: rewritten, drift", "a\n" + stale + "b\n",
       ApplyMode::kReconcile, true, "a\n" + block + "b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(keys.c_str());
    if (c.existing) {
      WriteFile(keys, *c.existing);
      ::chmod(keys.c_str(), 0644);
    }
    // A dry run works out the same drift and leaves the file as it was.
    const std::string snapshot = Snapshot(keys_dir);
    const ApplyResult dry = MustApply(desired, c.mode, true);
    EXPECT_EQ(dry.drift, c.drift);
    EXPECT_EQ(Snapshot(keys_dir), snapshot);

    const ApplyResult real = MustApply(desired, c.mode);
    EXPECT_EQ(real.drift, c.drift);
    EXPECT_EQ(ReadFile(keys), c.want);
    EXPECT_EQ(LStat(keys).st_mode & 07777, 0600u);
    const std::string written = ReadFile(keys);
    EXPECT_EQ(ExtractBlock(written).block, block);
    EXPECT_EQ(Listing(keys_dir), Names{"authorized_keys"});  // no temporary file left
  }
}

TEST_F(ApplierTest, EqualBlockLeavesA0644FileAndItsInodeAlone) {
  const auto desired = State({Repo("web-01")});
  WriteFile(keys, "ssh-rsa AAAA admin\n" + RenderBlock(desired) + "# trailing comment");
  ASSERT_EQ(::chmod(keys.c_str(), 0644), 0);
  const struct stat before = LStat(keys);
  for (const ApplyMode mode : {ApplyMode::kApply, ApplyMode::kReconcile}) {
    EXPECT_FALSE(MustApply(desired, mode).drift);
  }
  const struct stat after = LStat(keys);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ApplierTest, EmptyAuthorizedKeysPathIsLeftAlone) {
  auto desired = State({Repo("web-01")});
  desired.authorized_keys_path = "";
  WriteFile(keys, "untouched\n");
  EXPECT_EQ(
      MustApply(desired, ApplyMode::kReconcile),
      (ApplyResult{.created = {"web-01"}, .destroyed = {}, .drift = false, .key_changes = {}}));
  EXPECT_EQ(ReadFile(keys), "untouched\n");
}

TEST_F(ApplierTest, DryRunReportsTheSameAndChangesNothing) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/old").c_str(), 0700), 0);
  WriteFile(root + "/old/data", "x");
  WriteFile(root + "/plain", "x");
  WriteFile(keys, std::string(kBeginMarker) + "\nrevoked\n" + std::string(kEndMarker) + "\n");
  const auto desired =
      State({Repo("new-1"), Repo("plain"), Repo("new-2")}, {"old", "missing", "plain"});
  const std::string before = Snapshot(dir.path());
  const ApplyResult dry = MustApply(desired, ApplyMode::kReconcile, true);
  EXPECT_EQ(Snapshot(dir.path()), before);
  const ApplyResult real = MustApply(desired, ApplyMode::kReconcile);
  EXPECT_EQ(dry, real);
  // The line "revoked" is not a managed key line: no key change, only drift.
  EXPECT_EQ(real,
            (ApplyResult{.created = {"new-1", "new-2"},
                         .destroyed = {"old", "plain"},
                         .drift = true,
                         .key_changes = {Granted("new-1"), Granted("new-2"), Granted("plain")}}));
  EXPECT_FALSE(Exists(root + "/old"));
  EXPECT_FALSE(Exists(root + "/plain"));
  EXPECT_TRUE(Exists(root + "/new-1"));
}

// The key changes of a rewrite, worked out from the block's lines before and after it. Each
// case applies `before`, then `after`, and compares what the second call reports, in a dry run
// (which must leave the file as it was) and for real.
TEST_F(ApplierTest, KeyChanges) {
  const std::string desk = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDsk";
  const std::string phone = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPhn";
  const auto key = [](std::string name, const std::string& public_key,
                      std::string access = "append_only") {
    return api::DesiredKey{
        .name = std::move(name), .access_mode = std::move(access), .public_key = public_key};
  };
  const auto repo = [](std::string directory, std::vector<api::DesiredKey> keys,
                       std::optional<int64_t> quota = std::nullopt, std::string state = "active") {
    return api::DesiredRepository{.directory = std::move(directory),
                                  .kind = "borg",
                                  .state = std::move(state),
                                  .quota_bytes = quota,
                                  .keys = std::move(keys)};
  };
  const KeyAccess normal{.append_only = false, .quota_bytes = std::nullopt};
  const KeyAccess append_quota{.append_only = true, .quota_bytes = 50000000000};
  const KeyAccess normal_quota{.append_only = false, .quota_bytes = 50000000000};
  const auto three =
      repo("web-01", {key("laptop", kKey), key("desk", desk, "normal"), key("phone", phone)});
  const std::string other_root = dir / "srv/other";
  auto moved = State({repo("web-01", {key("laptop", kKey)})});
  moved.repo_root = other_root;

  struct Case {
    std::string name;
    api::DesiredState before, after;
    std::vector<KeyChange> want;
  } cases[] = {
      {"grant",
       State({repo("web-01", {key("laptop", kKey)})}),
       State({repo("web-01", {key("laptop", kKey), key("desk", desk, "normal")})}),
       {Change(KeyChangeKind::kGranted, "web-01", "desk", desk, normal)}},
      {"revoke two of three, in the old block's order",
       State({three}),
       State({repo("web-01", {key("desk", desk, "normal")})}),
       {Change(KeyChangeKind::kRevoked, "web-01", "laptop", kKey, kAppendOnly),
        Change(KeyChangeKind::kRevoked, "web-01", "phone", phone, kAppendOnly)}},
      {"revocations first, then changes and grants in the new block's order",
       State({repo("a", {key("laptop", kKey)}), repo("b", {key("desk", desk)})}),
       State({repo("a", {key("phone", phone)}), repo("b", {key("desk", desk, "normal")})}),
       {Change(KeyChangeKind::kRevoked, "a", "laptop", kKey, kAppendOnly),
        Change(KeyChangeKind::kGranted, "a", "phone", phone, kAppendOnly),
        Change(KeyChangeKind::kAccessChanged, "b", "desk", desk, normal, kAppendOnly)}},
      {"access mode",
       State({repo("web-01", {key("laptop", kKey)}, 50000000000)}),
       State({repo("web-01", {key("laptop", kKey, "normal")}, 50000000000)}),
       {Change(KeyChangeKind::kAccessChanged, "web-01", "laptop", kKey, normal_quota,
               append_quota)}},
      {"quota, for every key of the repository",
       State({repo("web-01", {key("laptop", kKey), key("desk", desk, "normal")}, 50000000000)}),
       State({repo("web-01", {key("laptop", kKey), key("desk", desk, "normal")})}),
       {Change(KeyChangeKind::kAccessChanged, "web-01", "desk", desk, normal, normal_quota),
        Change(KeyChangeKind::kAccessChanged, "web-01", "laptop", kKey, kAppendOnly,
               append_quota)}},
      {"a disabled repository loses its keys",
       State({repo("web-01", {key("laptop", kKey)})}),
       State({repo("web-01", {key("laptop", kKey)}, std::nullopt, "disabled")}),
       {Change(KeyChangeKind::kRevoked, "web-01", "laptop", kKey, kAppendOnly)}},
      {"the same key in two repositories: only the one that lost it",
       State({repo("a", {key("laptop", kKey)}), repo("b", {key("laptop", kKey)})}),
       State({repo("b", {key("laptop", kKey)})}),
       {Change(KeyChangeKind::kRevoked, "a", "laptop", kKey, kAppendOnly)}},
      {"a new name or comment for the same key is no change of access",
       State({repo("web-01", {key("laptop", kKey)})}),
       State({repo("web-01", {key("notebook", kKey + " renamed@host")})}),
       {}},
      {"one key under two names: the name that went is revoked",
       State({repo("web-01", {key("a", kKey), key("b", kKey, "normal")})}),
       State({repo("web-01", {key("b", kKey, "normal")})}),
       {Change(KeyChangeKind::kRevoked, "web-01", "a", kKey, kAppendOnly)}},
      {"nested directory, name with a slash",
       State({repo("team/web-01", {key("laptop", kKey)})}),
       State({repo("team/web-01", {key("laptop", kKey), key("a/b", desk)})}),
       {Change(KeyChangeKind::kGranted, "team/web-01", "a/b", desk, kAppendOnly)}},
      {"an unclean directory shows as its path does",
       State({}),
       State({repo("./web-01//", {key("laptop", kKey)})}),
       {Change(KeyChangeKind::kGranted, "web-01", "laptop", kKey, kAppendOnly)}},
      {"a moved root: the old line by its whole path",
       State({repo("web-01", {key("laptop", kKey)})}),
       moved,
       {Change(KeyChangeKind::kRevoked, root + "/web-01", "laptop", kKey, kAppendOnly),
        Change(KeyChangeKind::kGranted, "web-01", "laptop", kKey, kAppendOnly)}},
      {"an undecodable blob changes nothing but the fingerprint",
       State({}),
       State({repo("db-01", {key("db", "ssh-ed25519 AAAAdb")})}),
       {{.kind = KeyChangeKind::kGranted,
         .directory = "db-01",
         .name = "db",
         .fingerprint = "SHA256:?",
         .access = kAppendOnly,
         .before = {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "srv");
    ::unlink(keys.c_str());
    WriteFile(keys, "admin\n");
    MustApply(c.before, ApplyMode::kApply);
    const std::string file = ReadFile(keys);
    EXPECT_EQ(MustApply(c.after, ApplyMode::kApply, true).key_changes, c.want) << "dry run";
    EXPECT_EQ(ReadFile(keys), file);
    EXPECT_EQ(MustApply(c.after, ApplyMode::kApply).key_changes, c.want);
    EXPECT_EQ(ReadFile(keys), "admin\n" + RenderBlock(c.after));
    // Applied once more, the block is in place and nothing changes.
    EXPECT_EQ(MustApply(c.after, ApplyMode::kApply).key_changes, std::vector<KeyChange>{});
  }
}

// A hand edit of the block is corrected at the next reconcile, and what the correction does to
// the managed lines is told like any other change. A line not of the managed form is removed
// without a key change: only the drift tells of it.
TEST_F(ApplierTest, HandEditedBlockTellsItsCorrection) {
  const auto desired = State({Repo("web-01")});
  MustApply(desired, ApplyMode::kApply);
  const std::string good = KeyLine(root, Repo("web-01"), desired.repositories[0].keys[0]);
  std::string text = ReadFile(keys);
  const std::string loosened = "command=\"borg serve --restrict-to-repository " + root +
                               "/web-01\",restrict " + kKey + " ulvane-backup:web-01/laptop";
  text.replace(text.find(good), good.size(),
               loosened + "\ncommand=\"borg serve --restrict-to-repository " + root +
                   "/web-01\",restrict ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEvl " +
                   "ulvane-backup:web-01/intruder\nssh-ed25519 AAAAplain unmanaged");
  WriteFile(keys, text);
  const ApplyResult result = MustApply(desired, ApplyMode::kReconcile);
  EXPECT_TRUE(result.drift);
  EXPECT_EQ(result.key_changes,
            (std::vector<KeyChange>{
                Change(KeyChangeKind::kRevoked, "web-01", "intruder",
                       "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEvl",
                       {.append_only = false, .quota_bytes = std::nullopt}),
                Change(KeyChangeKind::kAccessChanged, "web-01", "laptop", kKey, kAppendOnly,
                       {.append_only = false, .quota_bytes = std::nullopt})}));
  EXPECT_EQ(ReadFile(keys), RenderBlock(desired));
}

// A failing call still tells what it did before the failure, which a retry would find done and
// not tell again: the directories made, the key lines rewritten, the repositories removed.
TEST_F(ApplierTest, FailedApplyTellsWhatItDidBeforeFailing) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  for (const char* name : {"gone", "kept"}) ::mkdir((root + "/" + name).c_str(), 0700);
  // Counts as missing, and cannot be made.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (root + "/dangling").c_str()), 0);
  auto revoked = Repo("revoked");
  WriteFile(keys, RenderBlock(State({revoked})));

  // The second directory cannot be made: the first is made, the keys rewritten (a key line does
  // not wait for its directory), nothing removed.
  ApplyResult done;
  auto failed = Applier{}.Apply(State({Repo("web-01"), Repo("dangling")}, {"gone"}),
                                ApplyMode::kApply, &done);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "create repository directory " + root + "/dangling: not a directory");
  EXPECT_EQ(done, (ApplyResult{.created = {"web-01"},
                               .destroyed = {},
                               .drift = false,
                               .key_changes = {Change(KeyChangeKind::kRevoked, "revoked", "laptop",
                                                      kKey, kAppendOnly),
                                               Granted("dangling"), Granted("web-01")}}));
  EXPECT_TRUE(Exists(root + "/gone"));

  // The second destroy name is refused: the first repository is gone and told, and so is the
  // key line of the repository no longer desired.
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    done = {};
    failed = Applier{.dry_run = dry_run}.Apply(State({Repo("web-01")}, {"gone", "..", "kept"}),
                                               ApplyMode::kApply, &done);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "refusing to destroy unsafe directory name \"..\"");
    EXPECT_EQ(done, (ApplyResult{.created = {},
                                 .destroyed = {"gone"},
                                 .drift = false,
                                 .key_changes = {Change(KeyChangeKind::kRevoked, "dangling",
                                                        "laptop", kKey, kAppendOnly)}}));
    EXPECT_EQ(Exists(root + "/gone"), dry_run);
    EXPECT_TRUE(Exists(root + "/kept"));
  }
}

// A regular file at a repository path counts as present; the same name in `destroy` removes it.
// A name both desired and destroyed is created and destroyed on every call.
TEST_F(ApplierTest, CreateAndDestroyInOneCall) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  WriteFile(root + "/file-repo", "x");
  const auto desired = State({Repo("file-repo"), Repo("both")}, {"file-repo", "both", "absent"});
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const ApplyResult result = MustApply(desired, ApplyMode::kApply);
    // Once the file is gone, file-repo is missing like any other repository.
    EXPECT_EQ(result.created, (call == 0 ? Names{"both"} : Names{"file-repo", "both"}));
    EXPECT_EQ(result.destroyed, (Names{"file-repo", "both"}));
    EXPECT_FALSE(Exists(root + "/file-repo"));
    EXPECT_FALSE(Exists(root + "/both"));
  }
}

TEST_F(ApplierTest, DestroyLinks) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  const std::string outside = dir / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  WriteFile(outside + "/precious", "keep");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/to-dir").c_str()), 0);
  const ApplyResult result = MustApply(State({}, {"dangling", "to-dir"}), ApplyMode::kApply);
  // A dangling link counts as absent and stays; a link to a directory goes, not what it names.
  EXPECT_EQ(result.destroyed, Names{"to-dir"});
  EXPECT_TRUE(Exists(root + "/dangling"));
  EXPECT_FALSE(Exists(root + "/to-dir"));
  EXPECT_EQ(ReadFile(outside + "/precious"), "keep");
}

TEST_F(ApplierTest, UnsafeNameStopsTheList) {
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    ::mkdir((dir / "srv").c_str(), 0755);
    ::mkdir(root.c_str(), 0700);
    for (const char* name : {"a", "b"}) ::mkdir((root + "/" + name).c_str(), 0700);
    EXPECT_EQ(ApplyError(State({}, {"a", "..", "b"}), dry_run),
              "refusing to destroy unsafe directory name \"..\"");
    EXPECT_EQ(Exists(root + "/a"), dry_run);
    EXPECT_TRUE(Exists(root + "/b"));
  }
  EXPECT_EQ(ApplyError(State({}, {"x/\"y\"\n"})),
            "refusing to destroy unsafe directory name \"x/\\\"y\\\"\\n\"");
}

TEST(SafeDirectoryNameTest, Table) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"web-01", true}, {"...", true}, {"-rf", true},  {" ", true},     {"a b", true},
      {"", false},      {".", false},  {"..", false},  {"a/b", false},  {"/", false},
      {"a\\b", false},  {"x/", false}, {"./x", false}, {"a/..", false}, {"\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeDirectoryName(c.name), c.safe) << c.name;
}

// Relative to the working directory ("/" under a service manager) a `destroy` name could be any
// top-level directory: without a root nothing is destroyed, in dry-run mode too. Creating and key
// lines work relative to the working directory, but only below it.
TEST_F(ApplierTest, EmptyRepoRoot) {
  const std::string work = dir / "work";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((work + "/etc").c_str(), 0700), 0);
  const std::string saved = std::filesystem::current_path();
  ASSERT_EQ(::chdir(work.c_str()), 0);
  auto desired = State({Repo("web-01"), Repo("../escape"), Repo(".")}, {"etc"});
  desired.repo_root = "";
  const std::string dry = ApplyError(desired, true);
  const std::string real = ApplyError(desired, false);
  auto without_destroy = desired;
  without_destroy.destroy.clear();
  auto created = Applier{}.Apply(without_destroy, ApplyMode::kApply);
  ASSERT_EQ(::chdir(saved.c_str()), 0);

  EXPECT_EQ(dry, "refusing to destroy \"etc\" without a repository root");
  EXPECT_EQ(real, "refusing to destroy \"etc\" without a repository root");
  EXPECT_TRUE(Exists(work + "/etc"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->destroyed, Names{});
  EXPECT_TRUE(Exists(work + "/web-01"));
  EXPECT_FALSE(Exists(dir / "escape"));
  EXPECT_EQ(ReadFile(keys),
            std::string(kBeginMarker) +
                "\ncommand=\"borg serve --restrict-to-repository web-01 --append-only\",restrict " +
                kKey + " ulvane-backup:web-01/laptop\n" + std::string(kEndMarker) + "\n");
}

// A repository that is the root itself or lies outside it gets no directory and no key line,
// and the rest applies, revocations included.
TEST_F(ApplierTest, RepositoriesOutsideTheRootAreLeftOut) {
  WriteFile(keys,
            std::string(kBeginMarker) + "\nrevoked key line\n" + std::string(kEndMarker) + "\n");
  const auto desired = State(
      {Repo(""), Repo("."), Repo("../escape"), Repo("a/../../escape2"), Repo("a/.."), Repo("ok")});
  const ApplyResult result = MustApply(desired, ApplyMode::kApply);
  EXPECT_EQ(result.created, Names{"ok"});
  EXPECT_FALSE(Exists(dir / "srv/escape"));
  EXPECT_FALSE(Exists(dir / "srv/escape2"));
  EXPECT_FALSE(Exists(root + "/a"));
  EXPECT_EQ(ReadFile(keys), std::string(kBeginMarker) +
                                "\ncommand=\"borg serve --restrict-to-repository " + root +
                                "/ok --append-only\",restrict " + kKey +
                                " ulvane-backup:ok/laptop\n" + std::string(kEndMarker) + "\n");
}

// A repository directory that cannot be made must not delay a revocation: the keys are
// rewritten all the same, the call fails with the directory's error so that it is retried, and
// nothing is destroyed meanwhile.
TEST_F(ApplierTest, FailedDirectoryStillRewritesTheKeys) {
  struct Case {
    std::string name;
    std::function<void()> obstacle;  // run once `root` holds "doomed"
    std::string repo_root;
    std::string directory;
    std::string want;
  } cases[] = {
      {"dangling link at the repository",
       [&] { ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (root + "/web-02").c_str()), 0); },
       root, "web-02", "create repository directory " + root + "/web-02: not a directory"},
      {"file as a component", [&] { WriteFile(root + "/blocked", "x"); }, root, "blocked/web-02",
       "stat " + root + "/blocked/web-02: not a directory"},
      {"dangling link on the way to a missing root",
       [&] { ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (root + "/new").c_str()), 0); },
       root + "/new/root", "web-02",
       "create repository directory " + root + "/new/root/web-01: file exists"},
  };
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  auto revoked = Repo("revoked");
  revoked.keys[0].public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIRevoked";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/doomed").c_str(), 0700), 0);
    c.obstacle();
    // The file grants a key for "revoked", which the state no longer names.
    WriteFile(keys, "admin\n" + RenderBlock(State({Repo("web-01"), revoked})));
    auto desired = State({Repo("web-01"), Repo(c.directory)}, {"doomed"});
    desired.repo_root = c.repo_root;
    EXPECT_EQ(ApplyError(desired), c.want);
    EXPECT_EQ(ReadFile(keys), "admin\n" + RenderBlock(desired));
    EXPECT_EQ(ReadFile(keys).find("Revoked"), std::string::npos);
    EXPECT_TRUE(Exists(root + "/doomed"));
  }
}

// A failing key phase ends the call before anything is destroyed; the directories made stay.
TEST_F(ApplierTest, FailingKeyPhaseStopsTheDestroyPhase) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/doomed").c_str(), 0700), 0);
  auto desired = State({Repo("web-01")}, {"doomed"});
  desired.authorized_keys_path = dir / "no/such/authorized_keys";
  EXPECT_EQ(ApplyError(desired),
            "create temp file in " + dir.path() + "/no/such: no such file or directory");
  EXPECT_TRUE(Exists(root + "/web-01"));
  EXPECT_TRUE(Exists(root + "/doomed"));
}

// Only a regular file of at most 64 MiB is read as the authorized_keys file. A FIFO would block
// the agent for good (deaf to SIGTERM, in a dry run too), a device like /dev/zero would be read
// until memory runs out. Each call runs in a child with an alarm, so that a hang fails the test.
TEST_F(ApplierTest, AuthorizedKeysThatIsNotARegularFile) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/doomed").c_str(), 0700), 0);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", keys.c_str()), 0); },
       "not a regular file"},
      {"directory", [&] { ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0); }, "not a regular file"},
      {"64 MiB and one byte",
       [&] {
         WriteFile(keys, "admin\n");
         ASSERT_EQ(::truncate(keys.c_str(), (off_t{64} << 20) + 1), 0);
       },
       "larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(keys);
    c.arrange();
    const std::string before = Snapshot(dir.path());
    for (const bool dry_run : {true, false}) {
      const auto child = testing::RunInChild([&] {
        ::alarm(10);
        return ApplyError(State({}, {"doomed"}), dry_run);
      });
      EXPECT_TRUE(child.exited) << "dry run " << dry_run << ": killed by signal " << child.signal;
      EXPECT_EQ(child.output, "read " + keys + ": " + c.want) << "dry run " << dry_run;
      EXPECT_EQ(Snapshot(dir.path()), before) << "dry run " << dry_run;
    }
  }
}

// Below the repository root nothing is created through a symbolic link: a link placed there
// cannot make the agent create directories elsewhere. The root itself may be a link.
TEST_F(ApplierTest, NestedDirectoriesAreNotCreatedThroughLinks) {
  const std::string real_root = dir / "real-root";
  const std::string outside = dir / "outside";
  ASSERT_EQ(::mkdir(real_root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real_root.c_str(), root.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (real_root + "/nested").c_str()), 0);

  EXPECT_EQ(ApplyError(State({Repo("nested/x")})),
            "create repository directory " + root + "/nested/x: not a directory");
  EXPECT_EQ(Listing(outside), Names{});

  const ApplyResult made = MustApply(State({Repo("a/b")}), ApplyMode::kApply);
  EXPECT_EQ(made.created, Names{"a/b"});
  for (const std::string& path : {real_root + "/a", real_root + "/a/b"}) {
    const struct stat st = LStat(path);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
  }
}

// Relative to the working directory ("/" under a service manager) a `destroy` name could be any
// top-level directory: every root that cleans to "." counts as none.
TEST_F(ApplierTest, NoDestroyWithARootThatCleansToDot) {
  const std::string work = dir / "work";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((work + "/etc").c_str(), 0700), 0);
  const std::string saved = std::filesystem::current_path();
  ASSERT_EQ(::chdir(work.c_str()), 0);
  for (const char* repo_root : {"", ".", "./", ".//."}) {
    for (const bool dry_run : {true, false}) {
      auto desired = State({}, {"etc"});
      desired.repo_root = repo_root;
      desired.authorized_keys_path = "";
      EXPECT_EQ(ApplyError(desired, dry_run),
                "refusing to destroy \"etc\" without a repository root")
          << "root \"" << repo_root << "\", dry run " << dry_run;
    }
  }
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_TRUE(Exists(work + "/etc"));
}

// The kernel reads a path only up to a NUL byte: "victim\0-not-really" would be "victim", and
// "shared\0tenant2" would be "shared". Text with a NUL never names anything to act on.
TEST_F(ApplierTest, NulByteInADestroyName) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/victim").c_str(), 0700), 0);
  WriteFile(root + "/victim/data", "x");
  const std::string name("victim\0-not-really", 18);
  for (const bool dry_run : {true, false}) {
    EXPECT_EQ(ApplyError(State({}, {name}), dry_run),
              "refusing to destroy unsafe directory name \"victim\\x00-not-really\"")
        << "dry run " << dry_run;
    EXPECT_EQ(ReadFile(root + "/victim/data"), "x");
  }
}

TEST_F(ApplierTest, NulByteInARepositoryDirectory) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  const auto desired = State({Repo(std::string("shared\0tenant2", 14)), Repo("ok")});
  EXPECT_EQ(MustApply(desired, ApplyMode::kApply, true).created, Names{"ok"});
  EXPECT_EQ(MustApply(desired, ApplyMode::kApply).created, Names{"ok"});
  EXPECT_EQ(Listing(root), Names{"ok"});
  EXPECT_EQ(ReadFile(keys), RenderBlock(State({Repo("ok")})));
}

// A root or an authorized_keys path with a NUL would send every phase somewhere else: the state
// is refused before anything is looked at or changed, in every mode.
TEST_F(ApplierTest, NulByteInTheRootOrTheKeysPath) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/doomed").c_str(), 0700), 0);
  WriteFile(keys, "admin\n");
  const std::string nul_x("\0x", 2);
  struct Case {
    std::string repo_root, keys_path, want;
  } cases[] = {
      {root + nul_x, keys, "repository root \"" + root + "\\x00x\" contains a NUL byte"},
      {root, keys + nul_x, "authorized_keys path \"" + keys + "\\x00x\" contains a NUL byte"},
      {root + nul_x, keys + nul_x, "repository root \"" + root + "\\x00x\" contains a NUL byte"},
  };
  const std::string before = Snapshot(dir.path());
  for (const auto& c : cases) {
    auto desired = State({Repo("web-01")}, {"doomed"});
    desired.repo_root = c.repo_root;
    desired.authorized_keys_path = c.keys_path;
    for (const ApplyMode mode : {ApplyMode::kApply, ApplyMode::kReconcile}) {
      for (const bool dry_run : {true, false}) {
        auto result = Applier{.dry_run = dry_run}.Apply(desired, mode);
        EXPECT_EQ(result ? "no error" : result.error().message(), c.want)
            << "mode " << mode << ", dry run " << dry_run;
        EXPECT_EQ(Snapshot(dir.path()), before) << c.want;
      }
    }
  }
}

// Run as root, the agent hands what it makes to the owners of what surrounds it: sshd reads
// authorized_keys as the account, and Borg writes the repositories as it.
class ApplierAsRootTest : public ApplierTest {
 protected:
  uid_t uid = 0;
  gid_t gid = 0;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: to give files to another user";
    ApplierTest::SetUp();
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    ASSERT_NE(uid, 0u);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(keys_dir.c_str(), uid, gid), 0);
  }

  void ExpectOwnedByNobody(const std::string& path) {
    const struct stat st = LStat(path);
    EXPECT_EQ(st.st_uid, uid) << path;
    EXPECT_EQ(st.st_gid, gid) << path;
  }

  // What the account reads at `path`, or why it cannot.
  std::string ReadAsNobody(const std::string& path) {
    return testing::RunInChild([&]() -> std::string {
             if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
               return "cannot drop root";
             }
             std::ifstream in(path, std::ios::binary);
             if (!in) return std::string("cannot read: ") + std::strerror(errno);
             return std::string(std::istreambuf_iterator<char>(in), {});
           })
        .output;
  }
};

TEST_F(ApplierAsRootTest, RewrittenKeysFileKeepsItsOwner) {
  WriteFile(keys, "admin\n");
  ASSERT_EQ(::chown(keys.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(keys.c_str(), 0600), 0);
  const auto desired = State({Repo("web-01")});
  MustApply(desired, ApplyMode::kApply);
  ExpectOwnedByNobody(keys);
  EXPECT_EQ(LStat(keys).st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAsNobody(keys), "admin\n" + RenderBlock(desired));
}

TEST_F(ApplierAsRootTest, NewKeysFileTakesItsDirectorysOwner) {
  const auto desired = State({Repo("web-01")});
  MustApply(desired, ApplyMode::kApply);
  ExpectOwnedByNobody(keys);
  EXPECT_EQ(ReadAsNobody(keys), RenderBlock(desired));
}

TEST_F(ApplierAsRootTest, NewDirectoriesTakeTheirParentsOwner) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::chown((dir / "srv").c_str(), uid, gid), 0);
  EXPECT_EQ(MustApply(State({Repo("team/web-01")}), ApplyMode::kApply).created,
            Names{"team/web-01"});
  for (const std::string& path : {root, root + "/team", root + "/team/web-01"}) {
    ExpectOwnedByNobody(path);
    EXPECT_EQ(LStat(path).st_mode & 07777, 0700u) << path;
  }
}

// Any other user gives nothing away: in a directory anyone may write, a file of root's is
// replaced by one of the agent's own instead of failing to hand it to root.
TEST_F(ApplierTest, UnprivilegedAgentMakesEverythingItsOwn) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: to run the agent as nobody among files of root's";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(keys_dir.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  WriteFile(keys, "admin\n");
  const auto desired = State({Repo("team/web-01")});
  const auto child = testing::RunInChild([&]() -> std::string {
    if (!testing::DropToNobody()) return "cannot drop root";
    return ApplyError(desired);
  });
  EXPECT_EQ(child.output, "no error");
  for (const std::string& path : {keys, root + "/team", root + "/team/web-01"}) {
    EXPECT_NE(LStat(path).st_uid, 0u) << path;
  }
  EXPECT_EQ(ReadFile(keys), "admin\n" + RenderBlock(desired));
}

// Status queries that fail with "permission denied": creating stops with the error, destroying
// counts the name as present and attempts the removal. Run as "nobody", since tests run as root.
TEST_F(ApplierTest, PermissionDeniedAsUnprivilegedUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: to run the agent as nobody below a directory of root's";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);  // root's, closed to others
  ASSERT_EQ(::mkdir((root + "/x").c_str(), 0700), 0);
  const auto run = [&](const api::DesiredState& desired, bool dry_run) {
    return testing::RunInChild([&]() -> std::string {
      if (!testing::DropToNobody()) return "cannot drop root";
      auto result = Applier{.dry_run = dry_run}.Apply(desired, ApplyMode::kApply);
      if (!result) {
        return result.error().message() + (result.error().IsErrno(EACCES) ? " [EACCES]" : "");
      }
      std::string out = "destroyed:";
      for (const auto& name : result->destroyed) out += " " + name;
      return out;
    });
  };
  api::DesiredState create = State({Repo("x")});
  create.authorized_keys_path = "";
  api::DesiredState destroy = State({}, {"x"});
  destroy.authorized_keys_path = "";

  EXPECT_EQ(run(create, false).output, "stat " + root + "/x: permission denied [EACCES]");
  EXPECT_EQ(run(create, true).output, "stat " + root + "/x: permission denied [EACCES]");
  EXPECT_EQ(run(destroy, true).output, "destroyed: x");
  const std::string real = run(destroy, false).output;
  EXPECT_TRUE(real.starts_with("destroy repository " + root + "/x: ")) << real;
  EXPECT_TRUE(real.ends_with("permission denied [EACCES]")) << real;
  EXPECT_TRUE(Exists(root + "/x"));
}

}  // namespace
}  // namespace ulvane::apply

namespace ulvane::apply {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using WallTime = std::chrono::system_clock::time_point;

// 2026-12-16T05:12:51Z, and a week.
const WallTime kMoment =
    std::chrono::sys_days{std::chrono::year(2026) / 12 / 16} + 5h + 12min + 51s;
constexpr base::Duration kWeek = 168h;

// A root holding repositories and a directory outside it, and an applier with a delay whose clock
// the test sets.
class TrashTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = dir / "repos";
  std::string trash = root + "/.ulvane-trash";
  std::string outside = dir / "outside";
  WallTime now = kMoment;

  void SetUp() override {
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    WriteFile(outside + "/precious", "keep");
  }

  Applier WithDelay(bool dry_run = false, base::Duration delay = kWeek) {
    return Applier{.dry_run = dry_run, .destroy_delay = delay, .now = [this] { return now; }};
  }

  api::DesiredState Destroy(Names names) const {
    api::DesiredState desired;
    desired.repo_root = root;
    desired.destroy = std::move(names);
    return desired;
  }

  void MakeRepository(const std::string& path) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    WriteFile(path + "/config", "[repository]\nid = 1234\n");
  }
};

std::string Listed(const std::string& directory) {
  std::string text;
  if (!Exists(directory)) return "(none)";
  for (const auto& name : Listing(directory)) text += name + " ";
  return text;
}

// What the destroy phase does with each setting, told by the result and seen on the disk.
TEST_F(TrashTest, DestroyWithAndWithoutADelay) {
  const std::string stamp = "20261216T051251Z";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Applier applier;
    ApplyResult want;
    std::string root_after;   // the root's listing afterwards
    std::string trash_after;  // the trash folder's
  } cases[] = {
      {"no delay: removed as before, no trash folder",
       nullptr,
       Applier{},
       {.created = {}, .destroyed = {"web-01"}, .drift = false, .key_changes = {}, .trashed = {}},
       "web-02 ",
       "(none)"},
      {"a delay: moved whole into the trash, named by the time of the move",
       nullptr,
       WithDelay(),
       {.created = {},
        .destroyed = {},
        .drift = false,
        .key_changes = {},
        .trashed = {{"web-01", "web-01." + stamp, kMoment + kWeek}}},
       ".ulvane-trash web-02 ",
       "web-01." + stamp + " "},
      {"a dry run: the same result, nothing moved, no folder made",
       nullptr,
       WithDelay(true),
       {.created = {},
        .destroyed = {},
        .drift = false,
        .key_changes = {},
        .trashed = {{"web-01", "web-01." + stamp, kMoment + kWeek}}},
       "web-01 web-02 ",
       "(none)"},
      {"the name taken in the trash: the next free suffix",
       [&] {
         ASSERT_EQ(::mkdir(trash.c_str(), 0700), 0);
         MakeRepository(trash + "/web-01." + stamp);
         WriteFile(trash + "/web-01." + stamp + ".1", "a file takes the name too");
       },
       WithDelay(),
       {.created = {},
        .destroyed = {},
        .drift = false,
        .key_changes = {},
        .trashed = {{"web-01", "web-01." + stamp + ".2", kMoment + kWeek}}},
       ".ulvane-trash web-02 ",
       "web-01." + stamp + " web-01." + stamp + ".1 web-01." + stamp + ".2 "},
      {"a dry run sees the taken names too",
       [&] {
         ASSERT_EQ(::mkdir(trash.c_str(), 0700), 0);
         MakeRepository(trash + "/web-01." + stamp);
       },
       WithDelay(true),
       {.created = {},
        .destroyed = {},
        .drift = false,
        .key_changes = {},
        .trashed = {{"web-01", "web-01." + stamp + ".1", kMoment + kWeek}}},
       ".ulvane-trash web-01 web-02 ",
       "web-01." + stamp + " "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    MakeRepository(root + "/web-01");
    WriteFile(root + "/web-01/data", std::string(5000, 'd'));
    MakeRepository(root + "/web-02");
    if (c.arrange) c.arrange();
    // "web-03" is absent and named all the same: nothing to do for it.
    auto result = c.applier.Apply(Destroy({"web-01", "web-03"}), ApplyMode::kApply);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, c.want);
    EXPECT_EQ(Listed(root), c.root_after);
    EXPECT_EQ(Listed(trash), c.trash_after);
    for (const auto& move : c.want.trashed) {
      if (c.applier.dry_run) continue;
      EXPECT_EQ(ReadFile(trash + "/" + move.trash_name + "/data"), std::string(5000, 'd'));
      EXPECT_EQ(LStat(trash).st_mode & 07777, 0700u);
    }
  }
}

// A repository swapped for a link to a directory elsewhere: the link goes to the trash as a
// link, and nothing outside the root is touched. A link or a file standing where the trash
// folder should be stops the phase and is used for nothing.
TEST_F(TrashTest, LinksAreMovedOrRefusedNeverFollowed) {
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/web-01").c_str()), 0);
  auto result = WithDelay().Apply(Destroy({"web-01"}), ApplyMode::kApply);
  ASSERT_TRUE(result) << result.error().message();
  const std::string moved = trash + "/web-01.20261216T051251Z";
  EXPECT_TRUE(S_ISLNK(LStat(moved).st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(moved), outside);
  EXPECT_FALSE(Exists(root + "/web-01"));
  EXPECT_EQ(Listing(outside), Names{"precious"});

  // Once older than the delay, the purge removes the link and leaves what it points to.
  now += kWeek + 1s;
  auto purged = WithDelay().PurgeTrash(root);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, Names{"web-01.20261216T051251Z"});
  EXPECT_FALSE(Exists(moved));
  EXPECT_EQ(ReadFile(outside + "/precious"), "keep");

  for (const bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "trash is a link" : "trash is a file");
    std::filesystem::remove_all(trash);
    if (as_link) {
      ASSERT_EQ(::symlink(outside.c_str(), trash.c_str()), 0);
    } else {
      WriteFile(trash, "x");
    }
    MakeRepository(root + "/web-02");
    auto refused = WithDelay().Apply(Destroy({"web-02"}), ApplyMode::kApply);
    EXPECT_EQ(refused ? "no error" : refused.error().message(),
              "create trash folder " + trash + ": not a directory");
    EXPECT_TRUE(Exists(root + "/web-02/config"));
    EXPECT_EQ(Listing(outside), Names{"precious"});
    std::filesystem::remove_all(root + "/web-02");
  }
}

// The refusals of today hold with a delay, in a dry run too, and the trash folder is never a
// name to destroy.
TEST_F(TrashTest, RefusalsStand) {
  MakeRepository(root + "/a");
  MakeRepository(trash);
  struct Case {
    std::string repo_root;
    Names destroy;
    std::string want;
  } cases[] = {
      {root, {"a", ".."}, "refusing to destroy unsafe directory name \"..\""},
      {root, {"x/y"}, "refusing to destroy unsafe directory name \"x/y\""},
      {root, {".ulvane-trash"}, "refusing to destroy the trash folder \".ulvane-trash\""},
      {"", {"a"}, "refusing to destroy \"a\" without a repository root"},
      {"./", {"a"}, "refusing to destroy \"a\" without a repository root"},
  };
  const std::string before = Snapshot(dir.path());
  for (const auto& c : cases) {
    for (const bool dry_run : {true, false}) {
      auto desired = Destroy(c.destroy);
      desired.repo_root = c.repo_root;
      auto result = WithDelay(dry_run).Apply(desired, ApplyMode::kApply);
      EXPECT_EQ(result ? "no error" : result.error().message(), c.want) << "dry run " << dry_run;
    }
  }
  // Without a delay the trash folder is refused all the same: it holds what an earlier delay
  // kept.
  auto result = Applier{}.Apply(Destroy({".ulvane-trash"}), ApplyMode::kApply);
  EXPECT_EQ(result ? "no error" : result.error().message(),
            "refusing to destroy the trash folder \".ulvane-trash\"");
  // "a" came before "..": it went to the trash, the rest stayed.
  EXPECT_FALSE(Exists(root + "/a"));
  EXPECT_EQ(Listed(trash), "a.20261216T051251Z config ");
  std::filesystem::rename(trash + "/a.20261216T051251Z", root + "/a");
  EXPECT_EQ(Snapshot(dir.path()), before);
}

// The purge removes the entries older than the delay by the time in their names, and nothing
// that does not follow the naming exactly.
TEST_F(TrashTest, PurgeByTheTimeInTheName) {
  ASSERT_EQ(::mkdir(trash.c_str(), 0700), 0);
  const Names expired = {"link.20261201T000000Z", "web-01.20261216T051251Z",
                         "web-01.20261216T051251Z.12", "web.0.1.20261216T051250Z"};
  const Names young = {"web-02.20261216T051252Z", "web-03.20261223T051251Z"};
  const Names foreign = {
      "notes.txt",
      "20261216T051251Z",
      ".20261216T051251Z",
      "web-04.20261216T051251Z.0",
      "web-04.20261216T051251Z.01",
      "web-04.20261216T051251Z.",
      "web-04.20261216T051251Z.1a",
      "web-04.20261216T051251z",
      "web-04.2026121T051251Z",
      "web-04.20261216T051251ZZ",
      "web-04.20261216-051251Z",
      "web-04.20261316T051251Z",
      "web-04.20260230T051251Z",
      "web-04.20261216T241251Z",
      "web-04.20261216T056051Z",
      "web-04.20261216T051260Z",
      "web-04_20261216T051251Z",
      "...20261216T051251Z",
  };
  ASSERT_EQ(::symlink(outside.c_str(), (trash + "/link.20261201T000000Z").c_str()), 0);
  for (const auto& group : {expired, young, foreign}) {
    for (const auto& name : group) {
      if (Exists(trash + "/" + name)) continue;
      MakeRepository(trash + "/" + name);
      ASSERT_EQ(::mkdir((trash + "/" + name + "/data").c_str(), 0700), 0);
      WriteFile(trash + "/" + name + "/data/segment", "x");
    }
  }
  WriteFile(root + "/.ulvane-trash/stray-file.20261201T000000Z.3", "a file ages like the rest");
  Names all = Listing(trash);
  const auto without = [&](const Names& gone) {
    Names left;
    for (const auto& name : all) {
      if (std::find(gone.begin(), gone.end(), name) == gone.end()) left.push_back(name);
    }
    return left;
  };
  Names want = expired;
  want.insert(want.begin() + 1, "stray-file.20261201T000000Z.3");

  // Exactly a week after the youngest expired one: "older than the delay" is not yet reached.
  now = kMoment + kWeek;
  auto purged = WithDelay().PurgeTrash(root);
  ASSERT_TRUE(purged) << purged.error().message();
  want.erase(std::find(want.begin(), want.end(), "web-01.20261216T051251Z"));
  want.erase(std::find(want.begin(), want.end(), "web-01.20261216T051251Z.12"));
  EXPECT_EQ(*purged, want);
  all = without(want);
  EXPECT_EQ(Listing(trash), all);

  now += 1s;
  const std::string before = Snapshot(dir.path());
  auto dry = WithDelay(true).PurgeTrash(root);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(*dry, (Names{"web-01.20261216T051251Z", "web-01.20261216T051251Z.12"}));
  EXPECT_EQ(Snapshot(dir.path()), before);

  // Without a delay the purge does nothing: what an earlier delay kept is left to the operator.
  auto off = WithDelay(false, base::Duration::zero()).PurgeTrash(root);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, Names{});
  EXPECT_EQ(Snapshot(dir.path()), before);

  purged = WithDelay().PurgeTrash(root);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, (Names{"web-01.20261216T051251Z", "web-01.20261216T051251Z.12"}));
  // Far later, the young ones go too; the foreign names stay for ever.
  now += 10 * kWeek;
  purged = WithDelay().PurgeTrash(root);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, young);
  Names sorted_foreign = foreign;
  std::sort(sorted_foreign.begin(), sorted_foreign.end());
  EXPECT_EQ(Listing(trash), sorted_foreign);
  EXPECT_EQ(Listing(outside), Names{"precious"});
}

// The name a move gives is the one the purge reads back, whatever the repository's name.
TEST(TrashEntryNameTest, RoundTrip) {
  for (const char* name : {"web-01", "a.b", "x.20261216T051251Z", "-rf", " "}) {
    for (const int attempt : {0, 1, 9, 1000}) {
      const std::string entry = TrashEntryName(name, kMoment + 999ms, attempt);
      EXPECT_EQ(TrashEntryTime(entry), kMoment) << entry;
    }
  }
  EXPECT_EQ(TrashEntryName("web-01", kMoment), "web-01.20261216T051251Z");
  EXPECT_EQ(TrashEntryName("web-01", kMoment, 2), "web-01.20261216T051251Z.2");
}

// One entry that cannot be removed keeps neither the others nor the next purge from going on.
// Run as "nobody", since tests run as root.
TEST_F(TrashTest, OneStuckEntryDoesNotKeepTheOthers) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: to give the trash to nobody with an entry of root's in it";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(trash.c_str(), 0700), 0);
  for (const char* name : {"a.20261201T000000Z", "b.20261201T000000Z", "c.20261201T000000Z"}) {
    MakeRepository(trash + "/" + name);
  }
  // Root's, below a folder of nobody's: nobody can take "b" out of the folder but cannot empty it.
  ASSERT_EQ(::chmod((trash + "/b.20261201T000000Z").c_str(), 0755), 0);
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const std::string& path :
       {root, trash, trash + "/a.20261201T000000Z", trash + "/a.20261201T000000Z/config",
        trash + "/c.20261201T000000Z", trash + "/c.20261201T000000Z/config"}) {
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
  }
  const auto child = testing::RunInChild([&]() -> std::string {
    if (!testing::DropToNobody()) return "cannot drop root";
    Names done;
    auto purged = WithDelay().PurgeTrash(root, &done);
    std::string out = purged ? "no error" : purged.error().message();
    for (const auto& name : done) out += "; purged " + name;
    return out;
  });
  EXPECT_EQ(child.output, "purge " + trash + "/b.20261201T000000Z: remove " + trash +
                              "/b.20261201T000000Z/config: permission denied; purged "
                              "a.20261201T000000Z; purged c.20261201T000000Z");
  EXPECT_EQ(Listing(trash), Names{"b.20261201T000000Z"});
}

}  // namespace
}  // namespace ulvane::apply

namespace ulvane::apply {
namespace {

// Run as root, the trash folder belongs to the root's owner, like a new repository directory:
// the account that serves Borg can still reach a repository moved back by hand.
TEST_F(TrashTest, TrashFolderTakesTheRootsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to give files to another user";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(root.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  MakeRepository(root + "/web-01");
  auto result = WithDelay().Apply(Destroy({"web-01"}), ApplyMode::kApply);
  ASSERT_TRUE(result) << result.error().message();
  const struct stat st = LStat(trash);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace ulvane::apply
