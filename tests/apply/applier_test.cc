#include "apply/applier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apply/authorized_keys.h"
#include "support/run_in_child.h"
#include "support/temp_dir.h"

namespace ulvane::apply {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Names = std::vector<std::string>;

const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey";

api::DesiredRepository Repo(std::string directory, std::string state = "active") {
  api::DesiredRepository repository;
  repository.Directory = std::move(directory);
  repository.State = std::move(state);
  repository.Keys = {{.Name = "laptop", .AccessMode = "append_only", .PublicKey = kKey}};
  return repository;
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
    if (S_ISREG(st.st_mode)) value += " " + ReadFile(entry.path());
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
    desired.RepoRoot = root;
    desired.AuthorizedKeysPath = keys;
    desired.Repositories = std::move(repositories);
    desired.Destroy = std::move(destroy);
    return desired;
  }

  static ApplyResult MustApply(const api::DesiredState& desired, ApplyMode mode,
                               bool dry_run = false) {
    auto result = Applier{.DryRun = dry_run}.Apply(desired, mode);
    EXPECT_TRUE(result) << result.error().message();
    return result.value_or(ApplyResult{});
  }

  static std::string ApplyError(const api::DesiredState& desired, bool dry_run = false) {
    auto result = Applier{.DryRun = dry_run}.Apply(desired, ModeApply);
    return result ? "no error" : result.error().message();
  }
};

TEST_F(ApplierTest, FirstApplyCreatesEverythingThenNothingChanges) {
  const auto desired = State({Repo("web-02"), Repo("web-01", "disabled"), Repo("nested/db")});
  const ApplyResult first = MustApply(desired, ModeApply);
  // In the order received, whatever the state; the missing root comes along.
  EXPECT_EQ(
      first,
      (ApplyResult{.Created = {"web-02", "web-01", "nested/db"}, .Destroyed = {}, .Drift = false}));
  for (const std::string& path : {root, root + "/web-02", root + "/web-01", root + "/nested/db"}) {
    const struct stat st = LStat(path);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
  }
  EXPECT_EQ(ReadFile(keys), RenderBlock(desired));
  EXPECT_EQ(LStat(keys).st_mode & 07777, 0600u);

  const std::string before = Snapshot(dir.path());
  const ino_t inode = LStat(keys).st_ino;
  for (const ApplyMode mode : {ModeReconcile, ModeApply}) {
    EXPECT_EQ(MustApply(desired, mode), ApplyResult{});
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
  EXPECT_EQ(LStat(keys).st_ino, inode);
}

TEST_F(ApplierTest, AuthorizedKeysFileCases) {
  const auto desired = State({Repo("web-01")});
  const std::string block = RenderBlock(desired);
  const std::string stale =
      std::string(BeginMarker) + "\nold line\n" + std::string(EndMarker) + "\n";
  struct Case {
    std::string name;
    std::optional<std::string> existing;  // nullopt: no file
    ApplyMode mode;
    bool drift;
    std::string want;
  } cases[] = {
      {"missing file: created with the block alone", std::nullopt, ModeReconcile, false, block},
      {"no block: appended, no drift when applying", "ssh-rsa AAAA admin", ModeApply, false,
       "ssh-rsa AAAA admin\n" + block},
      {"no block: appended, no drift when reconciling", "ssh-rsa AAAA admin\n", ModeReconcile,
       false, "ssh-rsa AAAA admin\n" + block},
      {"differing block when applying: rewritten, no drift", "a\n" + stale + "b\n", ModeApply,
       false, "a\n" + block + "b\n"},
      {"differing block when reconciling: rewritten, drift", "a\n" + stale + "b\n", ModeReconcile,
       true, "a\n" + block + "b\n"},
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
    EXPECT_EQ(dry.Drift, c.drift);
    EXPECT_EQ(Snapshot(keys_dir), snapshot);

    const ApplyResult real = MustApply(desired, c.mode);
    EXPECT_EQ(real.Drift, c.drift);
    EXPECT_EQ(ReadFile(keys), c.want);
    EXPECT_EQ(LStat(keys).st_mode & 07777, 0600u);
    const std::string written = ReadFile(keys);
    EXPECT_EQ(ExtractBlock(written).Block, block);
    EXPECT_EQ(Listing(keys_dir), Names{"authorized_keys"});  // no temporary file left
  }
}

TEST_F(ApplierTest, EqualBlockLeavesA0644FileAndItsInodeAlone) {
  const auto desired = State({Repo("web-01")});
  WriteFile(keys, "ssh-rsa AAAA admin\n" + RenderBlock(desired) + "# trailing comment");
  ASSERT_EQ(::chmod(keys.c_str(), 0644), 0);
  const struct stat before = LStat(keys);
  for (const ApplyMode mode : {ModeApply, ModeReconcile}) {
    EXPECT_FALSE(MustApply(desired, mode).Drift);
  }
  const struct stat after = LStat(keys);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ApplierTest, EmptyAuthorizedKeysPathIsLeftAlone) {
  auto desired = State({Repo("web-01")});
  desired.AuthorizedKeysPath = "";
  WriteFile(keys, "untouched\n");
  EXPECT_EQ(MustApply(desired, ModeReconcile),
            (ApplyResult{.Created = {"web-01"}, .Destroyed = {}, .Drift = false}));
  EXPECT_EQ(ReadFile(keys), "untouched\n");
}

TEST_F(ApplierTest, DryRunReportsTheSameAndChangesNothing) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/old").c_str(), 0700), 0);
  WriteFile(root + "/old/data", "x");
  WriteFile(root + "/plain", "x");
  WriteFile(keys, std::string(BeginMarker) + "\nrevoked\n" + std::string(EndMarker) + "\n");
  const auto desired =
      State({Repo("new-1"), Repo("plain"), Repo("new-2")}, {"old", "missing", "plain"});
  const std::string before = Snapshot(dir.path());
  const ApplyResult dry = MustApply(desired, ModeReconcile, true);
  EXPECT_EQ(Snapshot(dir.path()), before);
  const ApplyResult real = MustApply(desired, ModeReconcile);
  EXPECT_EQ(dry, real);
  EXPECT_EQ(
      real,
      (ApplyResult{.Created = {"new-1", "new-2"}, .Destroyed = {"old", "plain"}, .Drift = true}));
  EXPECT_FALSE(Exists(root + "/old"));
  EXPECT_FALSE(Exists(root + "/plain"));
  EXPECT_TRUE(Exists(root + "/new-1"));
}

// A regular file at a repository path counts as present; the same name in Destroy removes it.
// A name both desired and destroyed is created and destroyed on every call.
TEST_F(ApplierTest, CreateAndDestroyInOneCall) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  WriteFile(root + "/file-repo", "x");
  const auto desired = State({Repo("file-repo"), Repo("both")}, {"file-repo", "both", "absent"});
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const ApplyResult result = MustApply(desired, ModeApply);
    // Once the file is gone, file-repo is missing like any other repository.
    EXPECT_EQ(result.Created, (call == 0 ? Names{"both"} : Names{"file-repo", "both"}));
    EXPECT_EQ(result.Destroyed, (Names{"file-repo", "both"}));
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
  const ApplyResult result = MustApply(State({}, {"dangling", "to-dir"}), ModeApply);
  // A dangling link counts as absent and stays; a link to a directory goes, not what it names.
  EXPECT_EQ(result.Destroyed, Names{"to-dir"});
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
  for (const auto& c : cases) EXPECT_EQ(safeDirectoryName(c.name), c.safe) << c.name;
}

// Relative to the working directory ("/" under a service manager) a Destroy name could be any
// top-level directory: without a root nothing is destroyed, in dry-run mode too. Creating and key
// lines work relative to the working directory, but only below it.
TEST_F(ApplierTest, EmptyRepoRoot) {
  const std::string work = dir / "work";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((work + "/etc").c_str(), 0700), 0);
  const std::string saved = std::filesystem::current_path();
  ASSERT_EQ(::chdir(work.c_str()), 0);
  auto desired = State({Repo("web-01"), Repo("../escape"), Repo(".")}, {"etc"});
  desired.RepoRoot = "";
  const std::string dry = ApplyError(desired, true);
  const std::string real = ApplyError(desired, false);
  auto without_destroy = desired;
  without_destroy.Destroy.clear();
  auto created = Applier{}.Apply(without_destroy, ModeApply);
  ASSERT_EQ(::chdir(saved.c_str()), 0);

  EXPECT_EQ(dry, "refusing to destroy \"etc\" without a repository root");
  EXPECT_EQ(real, "refusing to destroy \"etc\" without a repository root");
  EXPECT_TRUE(Exists(work + "/etc"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Destroyed, Names{});
  EXPECT_TRUE(Exists(work + "/web-01"));
  EXPECT_FALSE(Exists(dir / "escape"));
  EXPECT_EQ(ReadFile(keys),
            std::string(BeginMarker) +
                "\ncommand=\"borg serve --restrict-to-repository web-01 --append-only\",restrict " +
                kKey + " ulvane-backup:web-01/laptop\n" + std::string(EndMarker) + "\n");
}

// A repository that is the root itself or lies outside it gets no directory and no key line,
// and the rest applies, revocations included.
TEST_F(ApplierTest, RepositoriesOutsideTheRootAreLeftOut) {
  WriteFile(keys,
            std::string(BeginMarker) + "\nrevoked key line\n" + std::string(EndMarker) + "\n");
  const auto desired = State(
      {Repo(""), Repo("."), Repo("../escape"), Repo("a/../../escape2"), Repo("a/.."), Repo("ok")});
  const ApplyResult result = MustApply(desired, ModeApply);
  EXPECT_EQ(result.Created, Names{"ok"});
  EXPECT_FALSE(Exists(dir / "srv/escape"));
  EXPECT_FALSE(Exists(dir / "srv/escape2"));
  EXPECT_FALSE(Exists(root + "/a"));
  EXPECT_EQ(ReadFile(keys), std::string(BeginMarker) +
                                "\ncommand=\"borg serve --restrict-to-repository " + root +
                                "/ok --append-only\",restrict " + kKey +
                                " ulvane-backup:ok/laptop\n" + std::string(EndMarker) + "\n");
}

// A failing phase ends the call; what the earlier phases did stays.
TEST_F(ApplierTest, FailingPhaseStopsTheLaterOnes) {
  // A dangling link on the way: the path does not exist, and cannot be created either.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "srv").c_str()), 0);
  WriteFile(keys, "old\n");
  EXPECT_EQ(ApplyError(State({Repo("web-01")})),
            "create repository directory " + root + "/web-01: file exists");
  EXPECT_EQ(ReadFile(keys), "old\n");
  // Something that is not a directory on the way: the status query itself fails.
  ASSERT_EQ(::unlink((dir / "srv").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  WriteFile(root, "a file where the root should be");
  EXPECT_EQ(ApplyError(State({Repo("web-01")})), "stat " + root + "/web-01: not a directory");
  EXPECT_EQ(ReadFile(keys), "old\n");

  ASSERT_EQ(::unlink(root.c_str()), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/doomed").c_str(), 0700), 0);
  auto desired = State({Repo("web-01")}, {"doomed"});
  desired.AuthorizedKeysPath = keys_dir;  // a directory cannot be read as a file
  EXPECT_EQ(ApplyError(desired), "read " + keys_dir + ": is a directory");
  EXPECT_TRUE(Exists(root + "/web-01"));
  EXPECT_TRUE(Exists(root + "/doomed"));

  desired.AuthorizedKeysPath = dir / "no/such/authorized_keys";
  EXPECT_EQ(ApplyError(desired),
            "create temp file in " + dir.path() + "/no/such: no such file or directory");
  EXPECT_TRUE(Exists(root + "/doomed"));
}

// Status queries that fail with "permission denied": creating stops with the error, destroying
// counts the name as present and attempts the removal. Run as "nobody", since tests run as root.
TEST_F(ApplierTest, PermissionDeniedAsUnprivilegedUser) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);  // root's, closed to others
  ASSERT_EQ(::mkdir((root + "/x").c_str(), 0700), 0);
  const auto run = [&](const api::DesiredState& desired, bool dry_run) {
    return testing::RunInChild([&]() -> std::string {
      if (!testing::DropToNobody()) return "cannot drop root";
      auto result = Applier{.DryRun = dry_run}.Apply(desired, ModeApply);
      if (!result) {
        return result.error().message() + (result.error().IsErrno(EACCES) ? " [EACCES]" : "");
      }
      std::string out = "destroyed:";
      for (const auto& name : result->Destroyed) out += " " + name;
      return out;
    });
  };
  api::DesiredState create = State({Repo("x")});
  create.AuthorizedKeysPath = "";
  api::DesiredState destroy = State({}, {"x"});
  destroy.AuthorizedKeysPath = "";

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
