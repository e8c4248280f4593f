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
  revoked.Keys[0].PublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIRevoked";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/doomed").c_str(), 0700), 0);
    c.obstacle();
    // The file grants a key for "revoked", which the state no longer names.
    WriteFile(keys, "admin\n" + RenderBlock(State({Repo("web-01"), revoked})));
    auto desired = State({Repo("web-01"), Repo(c.directory)}, {"doomed"});
    desired.RepoRoot = c.repo_root;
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
  desired.AuthorizedKeysPath = dir / "no/such/authorized_keys";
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

  const ApplyResult made = MustApply(State({Repo("a/b")}), ModeApply);
  EXPECT_EQ(made.Created, Names{"a/b"});
  for (const std::string& path : {real_root + "/a", real_root + "/a/b"}) {
    const struct stat st = LStat(path);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
  }
}

// Relative to the working directory ("/" under a service manager) a Destroy name could be any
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
      desired.RepoRoot = repo_root;
      desired.AuthorizedKeysPath = "";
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
  EXPECT_EQ(MustApply(desired, ModeApply, true).Created, Names{"ok"});
  EXPECT_EQ(MustApply(desired, ModeApply).Created, Names{"ok"});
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
    desired.RepoRoot = c.repo_root;
    desired.AuthorizedKeysPath = c.keys_path;
    for (const ApplyMode mode : {ModeApply, ModeReconcile}) {
      for (const bool dry_run : {true, false}) {
        auto result = Applier{.DryRun = dry_run}.Apply(desired, mode);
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
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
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
  MustApply(desired, ModeApply);
  ExpectOwnedByNobody(keys);
  EXPECT_EQ(LStat(keys).st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAsNobody(keys), "admin\n" + RenderBlock(desired));
}

TEST_F(ApplierAsRootTest, NewKeysFileTakesItsDirectorysOwner) {
  const auto desired = State({Repo("web-01")});
  MustApply(desired, ModeApply);
  ExpectOwnedByNobody(keys);
  EXPECT_EQ(ReadAsNobody(keys), RenderBlock(desired));
}

TEST_F(ApplierAsRootTest, NewDirectoriesTakeTheirParentsOwner) {
  ASSERT_EQ(::mkdir((dir / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::chown((dir / "srv").c_str(), uid, gid), 0);
  EXPECT_EQ(MustApply(State({Repo("team/web-01")}), ModeApply).Created, Names{"team/web-01"});
  for (const std::string& path : {root, root + "/team", root + "/team/web-01"}) {
    ExpectOwnedByNobody(path);
    EXPECT_EQ(LStat(path).st_mode & 07777, 0700u) << path;
  }
}

// Any other user gives nothing away: in a directory anyone may write, a file of root's is
// replaced by one of the agent's own instead of failing to hand it to root.
TEST_F(ApplierTest, UnprivilegedAgentMakesEverythingItsOwn) {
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
