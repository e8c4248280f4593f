/*
 * Exercises the repository scan from the outside: Scan lists a root, reports each desired name as
 * a measured directory or as missing, lists other directories with a Borg ID as unmanaged, and
 * adds host and file system figures. Inspect, RepositoryId, MissingRepositories, MeasureTrash and
 * Hash are also called directly, on descriptors opened the way the scan opens them. Expected sizes
 * are rebuilt from lstat block counts of the entries the scan should reach. The expected times are
 * set with utimensat so that the newest one is known exactly. Tests that need another user or a
 * lower descriptor limit run their scan in a child process, so the test process keeps its own
 * privileges and limits.
 */
#include "observe/scan.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "observe/hash.h"
#include "support/run_in_child.h"
#include "support/temp_dir.h"

namespace ulvane::observe {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ulvane::testing::TempDir;
using ulvane::testing::WriteFile;

// A minimal config whose repository section carries the ID 0123abcd, which the tests expect as
// borg_repo_id of every repository made with MakeRepository's default.
constexpr char kBorgConfig[] =
    "[repository]\nversion = 1\nsegments_per_dir = 1000\nid = 0123abcd\n";

void MakeDir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  // mkdir's mode is reduced by the umask; the chmod afterwards makes the requested mode exact.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// lstat does not follow links, so a symlink yields its own blocks and time, the figures the scan
// is expected to count for it.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

int64_t Allocated(const std::vector<std::string>& paths) {
  int64_t total = 0;
  // st_blocks is in 512-byte units whatever the file system's block size, so 8 blocks count as
  // 4096 bytes; a path listed twice is counted twice, as the hard-link test needs.
  for (const auto& path : paths) total += Lstat(path).st_blocks * 512;
  return total;
}

void SetMtime(const std::string& path, int64_t seconds, long nanos) {
  // The access time is left as it is; AT_SYMLINK_NOFOLLOW sets a link's own modification time
  // rather than its target's.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A handle on the directory at `path`, as the scan opens each repository.
sys::UniqueFd Handle(const std::string& path) {
  auto handle = sys::OpenDirectory(path);
  EXPECT_TRUE(handle.has_value()) << path << ": " << handle.error().message();
  // On failure an empty UniqueFd is returned, so callers still get a value after the expectation
  // has recorded the error.
  return handle ? std::move(*handle) : sys::UniqueFd();
}

std::string IdOf(const std::string& directory) {
  return RepositoryId(Handle(directory));
}

// Only the name is set; every other field keeps its default, which is what a desired name without
// a directory is compared against.
api::ObservedRepository Missing(const std::string& name) {
  api::ObservedRepository repository;
  repository.directory = name;
  return repository;
}

std::vector<std::string> Directories(const std::vector<api::ObservedRepository>& list) {
  std::vector<std::string> names;
  for (const auto& r : list) names.push_back(r.directory);
  return names;
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeDir(root_); }

  // Records a failure instead of aborting, and checks that a successful scan always fills both
  // lists.
  api::ObservedState MustScan(const std::vector<std::string>& names) {
    auto state = Scan(root_, names);
    EXPECT_TRUE(state.has_value()) << state.error().message();
    if (!state) return {};
    EXPECT_TRUE(state->repositories.has_value());
    EXPECT_TRUE(state->unmanaged.has_value());
    return *state;
  }
  void MakeRepository(const std::string& name, const std::string& config = kBorgConfig) {
    MakeDir(root_ + "/" + name);
    WriteFile(root_ + "/" + name + "/config", config);
  }

  TempDir tmp_;
  // Declared after tmp_, so the temporary directory exists before this path is built from it;
  // SetUp then creates it.
  std::string root_ = tmp_ / "repos";
};

TEST_F(ScanTest, MissingRootReportsEveryNameMissingWithoutError) {
  ASSERT_EQ(::symlink("nowhere", (tmp_ / "dangling").c_str()), 0);
  // A root that does not exist and a root that is a dangling link are both treated as empty, not
  // as an error.
  for (const std::string& root : {tmp_ / "missing", tmp_ / "dangling"}) {
    SCOPED_TRACE(root);
    // Duplicate missing names are kept, once per occurrence, and the list is sorted: b, a, c, a
    // gives a, a, b, c.
    auto state = Scan(root, {"b", "a", "c", "a"});
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_THAT(*state->repositories,
                ElementsAre(Missing("a"), Missing("a"), Missing("b"), Missing("c")));
    ASSERT_TRUE(state->unmanaged.has_value());
    EXPECT_THAT(*state->unmanaged, IsEmpty());
    ASSERT_TRUE(state->filesystem.has_value());
    EXPECT_EQ(state->filesystem->path, root);
    // With no root to examine, the file system totals are absent rather than zero.
    EXPECT_EQ(state->filesystem->total_bytes, std::nullopt);
    EXPECT_EQ(state->filesystem->free_bytes, std::nullopt);
    EXPECT_FALSE(state->authorized_keys_drift);
  }

  // No desired names and no root still give two present, empty lists.
  auto none = Scan(tmp_ / "missing", {});
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(none->repositories.has_value());
  ASSERT_TRUE(none->unmanaged.has_value());
  EXPECT_THAT(*none->repositories, IsEmpty());
  EXPECT_THAT(*none->unmanaged, IsEmpty());
}

TEST_F(ScanTest, EmptyRootReportsHostAndFilesystem) {
  // The path is reported as given, not cleaned.
  const std::string given = root_ + "//";
  auto state = Scan(given, {"x", "a"});
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_THAT(*state->repositories, ElementsAre(Missing("a"), Missing("x")));
  EXPECT_THAT(*state->unmanaged, IsEmpty());

  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  // The hostname is expected to be the nodename from uname.
  EXPECT_EQ(state->hostname, names.nodename);

  struct statfs fs {};
  ASSERT_EQ(::statfs(root_.c_str(), &fs), 0);
  ASSERT_TRUE(state->filesystem.has_value());
  EXPECT_EQ(state->filesystem->path, given);
  // Total size is exact: f_bsize times f_blocks does not change while the test runs.
  EXPECT_EQ(state->filesystem->total_bytes, static_cast<int64_t>(fs.f_bsize * fs.f_blocks));
  ASSERT_TRUE(state->filesystem->free_bytes.has_value());
  // Other processes write to the same disk meanwhile; f_bavail, not f_bfree, is reported.
  EXPECT_NEAR(static_cast<double>(*state->filesystem->free_bytes),
              static_cast<double>(fs.f_bsize * fs.f_bavail), 0.01 * fs.f_bsize * fs.f_blocks);
}

TEST_F(ScanTest, RootThatCannotBeListedIsTheOneError) {
  WriteFile(tmp_ / "file", "x");
  // A regular file as root, and a path that runs through that file, both fail with ENOTDIR.
  for (const std::string& root : {tmp_ / "file", tmp_ / "file/below"}) {
    SCOPED_TRACE(root);
    auto state = Scan(root, {"a"});
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().message(), "read repository root " + root + ": not a directory");
    EXPECT_TRUE(state.error().IsErrno(ENOTDIR));
  }

  // Only root can drop to nobody, so the permission half of the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to scan as nobody a root closed to others";
  // tmp_ is opened for others to pass through, while root_ stays 0700 and owned by root, so nobody
  // reaches the root but cannot list it.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
  const ulvane::testing::ChildResult child = ulvane::testing::RunInChild([&]() -> std::string {
    if (!ulvane::testing::DropToNobody()) return "cannot drop privileges";
    auto state = Scan(root_, {"a"});
    if (state) return "no error";
    return state.error().message() + (state.error().IsErrno(EACCES) ? " (EACCES)" : "");
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.output, "read repository root " + root_ + ": permission denied (EACCES)");
}

TEST_F(ScanTest, OnlyDirectoriesMatchDesiredNamesByteForByte) {
  MakeRepository("present");
  WriteFile(root_ + "/plain", "not a directory");
  ASSERT_EQ(::symlink("present", (root_ + "/link").c_str()), 0);
  MakeRepository("sub");
  MakeDir(root_ + "/sub/inner");
  MakeRepository("repo");  // desired as "Repo" only

  // "present" is given twice but is reported once, so six names yield five entries; "link" is a
  // symlink and "plain" a file, so both are missing, and "sub/inner" matches no entry of the root.
  const auto state = MustScan({"present", "plain", "link", "sub/inner", "Repo", "present"});
  ASSERT_EQ(state.repositories->size(), 5u);
  // Byte order: upper-case letters sort before lower-case ones.
  EXPECT_THAT(Directories(*state.repositories),
              ElementsAre("Repo", "link", "plain", "present", "sub/inner"));
  EXPECT_EQ((*state.repositories)[0], Missing("Repo"));
  EXPECT_EQ((*state.repositories)[1], Missing("link"));
  EXPECT_EQ((*state.repositories)[2], Missing("plain"));
  EXPECT_EQ((*state.repositories)[4], Missing("sub/inner"));
  const api::ObservedRepository& present = (*state.repositories)[3];
  EXPECT_TRUE(present.exists);
  EXPECT_EQ(present.borg_repo_id, "0123abcd");
  EXPECT_TRUE(present.size_bytes.has_value());
  EXPECT_TRUE(present.last_activity_at.has_value());

  // The link to a Borg repository is not unmanaged; the differently cased one is.
  EXPECT_THAT(Directories(*state.unmanaged), ElementsAre("repo", "sub"));
  for (const auto& r : *state.unmanaged) {
    EXPECT_TRUE(r.exists);
    EXPECT_EQ(r.borg_repo_id, "0123abcd");
  }
}

TEST_F(ScanTest, RootMayBeALinkToADirectory) {
  MakeRepository("present");
  // The link points at root_ by absolute path, so the scan reaches the same entries through it.
  ASSERT_EQ(::symlink(root_.c_str(), (tmp_ / "root-link").c_str()), 0);
  auto state = Scan(tmp_ / "root-link", {"present"});
  ASSERT_TRUE(state.has_value()) << state.error().message();
  ASSERT_EQ(state->repositories->size(), 1u);
  EXPECT_TRUE((*state->repositories)[0].exists);
  // The size is the allocated blocks of the directory and its config, nothing more.
  EXPECT_EQ((*state->repositories)[0].size_bytes,
            Allocated({root_ + "/present", root_ + "/present/config"}));
  EXPECT_EQ((*state->repositories)[0].borg_repo_id, "0123abcd");
  // The reported path is the link as given, not the directory it resolves to.
  EXPECT_EQ(state->filesystem->path, tmp_ / "root-link");
}

TEST_F(ScanTest, DuplicateDesiredNames) {
  MakeDir(root_ + "/here");
  const auto state = MustScan({"gone", "here", "gone", "here"});
  // Missing "gone" stays twice while existing "here" appears once.
  ASSERT_THAT(Directories(*state.repositories), ElementsAre("gone", "gone", "here"));
  EXPECT_EQ((*state.repositories)[0], (*state.repositories)[1]);
  EXPECT_FALSE((*state.repositories)[0].exists);
  EXPECT_TRUE((*state.repositories)[2].exists);
}

TEST_F(ScanTest, SortsByBytes) {
  const std::vector<std::string> names = {"b", "\xc3\xa4", "a", "B", "ab", "a-", "Z", "_", "0"};
  // Only the names at even positions are made directories; the others are desired but missing.
  for (size_t i = 0; i < names.size(); i += 2) MakeDir(root_ + "/" + names[i]);
  for (const std::string name : {"y", "Y", "\xc3\x84", "1"}) MakeRepository(name);
  const auto state = MustScan(names);
  // Sorting is by bytes: '_' (0x5f) falls between 'Z' (0x5a) and 'a' (0x61), "a" precedes "a-" and
  // "ab" as their prefix, and the two-byte UTF-8 letter beginning with 0xc3 sorts after every
  // ASCII name.
  EXPECT_THAT(Directories(*state.repositories),
              ElementsAre("0", "B", "Z", "_", "a", "a-", "ab", "b", "\xc3\xa4"));
  // These four have a config with an ID and are not desired, so they are unmanaged, sorted by the
  // same byte order.
  EXPECT_THAT(Directories(*state.unmanaged), ElementsAre("1", "Y", "y", "\xc3\x84"));
}

TEST_F(ScanTest, EmptyDesiredDirectoryReportsItsOwnBlocksAndTime) {
  const std::string dir = root_ + "/empty";
  MakeDir(dir);
  SetMtime(dir, 1700000000, 123456789);
  const auto state = MustScan({"empty"});
  ASSERT_EQ(state.repositories->size(), 1u);
  const auto& r = (*state.repositories)[0];
  EXPECT_EQ(r.directory, "empty");
  EXPECT_TRUE(r.exists);
  // An empty directory still reports its own allocated blocks and its own modification time, with
  // no ID.
  EXPECT_EQ(r.size_bytes, Lstat(dir).st_blocks * 512);
  EXPECT_EQ(r.last_activity_at, (base::Timestamp{1700000000, 123456789}));
  EXPECT_EQ(r.borg_repo_id, "");
}

TEST_F(ScanTest, UnmanagedNeedsARepositoryId) {
  MakeRepository("no-section", "[other]\nid = 1\n");
  MakeRepository("no-id", "[repository]\nversion = 1\n");
  // An ID made only of blanks trims to empty and counts as no ID.
  MakeRepository("empty-id", "[repository]\nid =   \n");
  MakeDir(root_ + "/no-config");
  MakeRepository("borg", "[repository]\nid = ff00\n");
  // Of the five directories, only the one with a non-empty ID in the repository section is
  // unmanaged.
  const auto state = MustScan({});
  EXPECT_THAT(*state.repositories, IsEmpty());
  ASSERT_THAT(Directories(*state.unmanaged), ElementsAre("borg"));
  EXPECT_EQ((*state.unmanaged)[0].borg_repo_id, "ff00");
}

TEST_F(ScanTest, MeasuresAllocatedBlocksAndNanosecondTimesWithoutFollowingLinks) {
  const std::string repo = root_ + "/repo";
  MakeRepository("repo");
  MakeDir(repo + "/data");
  WriteFile(repo + "/data/1", std::string(70000, 'd'));
  // A hard link to data/1, so the same data is reached under two names.
  ASSERT_EQ(::link((repo + "/data/1").c_str(), (repo + "/data/1.hard").c_str()), 0);
  const int sparse = ::open((repo + "/sparse").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(sparse, 0);
  // A 100 MiB length with nothing written: only allocated blocks should count, not the length.
  ASSERT_EQ(::ftruncate(sparse, 100 << 20), 0);
  ::close(sparse);
  // A large tree outside, reached only through a link, with the newest time of all.
  MakeDir(tmp_ / "outside");
  WriteFile(tmp_ / "outside/big", std::string(1 << 20, 'b'));
  SetMtime(tmp_ / "outside/big", 2000000000, 0);
  SetMtime(tmp_ / "outside", 2000000000, 0);
  ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (repo + "/link").c_str()), 0);

  for (const std::string& path :
       {repo, repo + "/config", repo + "/data", repo + "/data/1", repo + "/sparse"}) {
    // Every real entry gets the same older time, so the link's own time is the newest of all.
    SetMtime(path, 1600000000, 0);
  }
  // The link's own time, set without following it, with the largest nanosecond value.
  SetMtime(repo + "/link", 1700000000, 999999999);

  const auto state = MustScan({"repo"});
  ASSERT_EQ(state.repositories->size(), 1u);
  const auto& r = (*state.repositories)[0];
  // data/1 twice: once per link.
  const int64_t want = Allocated({repo, repo + "/config", repo + "/data", repo + "/data/1",
                                  repo + "/data/1", repo + "/sparse", repo + "/link"});
  EXPECT_EQ(r.size_bytes, want);
  // The sparse file occupies far fewer bytes than its length, so a length-based size would fail
  // here.
  EXPECT_LT(Lstat(repo + "/sparse").st_blocks * 512, 100 << 20);
  // The whole expected size stays below the outside file's mebibyte, so counting anything through
  // the link would show.
  EXPECT_LT(want, 1 << 20);
  EXPECT_EQ(r.last_activity_at, (base::Timestamp{1700000000, 999999999}));
  EXPECT_EQ(r.borg_repo_id, "0123abcd");

  // A later file moves the time by a single nanosecond.
  SetMtime(repo + "/data/1", 1700000001, 1);
  const auto later = MustScan({"repo"});
  // The scan picks this as newest even though it differs from the link's time only below the
  // second.
  EXPECT_EQ((*later.repositories)[0].last_activity_at, (base::Timestamp{1700000001, 1}));
}

TEST_F(ScanTest, UnreadableSubdirectoryCountsItselfOnly) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: to scan as nobody a directory of root's closed to others";
  // Lets nobody pass through tmp_ to reach the root.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  const std::string repo = root_ + "/repo";
  MakeDir(repo);
  WriteFile(repo + "/file", std::string(5000, 'f'));
  MakeDir(repo + "/locked");
  WriteFile(repo + "/locked/inside", std::string(100000, 'i'));
  SetMtime(repo + "/locked/inside", 2000000000, 0);
  for (const std::string& path : {repo, repo + "/file", repo + "/locked"}) {
    SetMtime(path, 1600000000, 5);
  }
  // The newest time nobody can see: the locked file's later time must not be reached.
  SetMtime(repo + "/file", 1600000001, 7);
  // Mode 0 keeps nobody from listing locked, while the parent still lets its own entry be
  // measured.
  ASSERT_EQ(::chmod((repo + "/locked").c_str(), 0), 0);
  // Computed as root before dropping privileges: the locked directory's own blocks count, its
  // contents do not.
  const int64_t want = Allocated({repo, repo + "/file", repo + "/locked"});

  const ulvane::testing::ChildResult child = ulvane::testing::RunInChild([&]() -> std::string {
    if (!ulvane::testing::DropToNobody()) return "cannot drop privileges";
    auto state = Scan(root_, {"repo"});
    if (!state) return state.error().message();
    const auto& r = (*state->repositories)[0];
    if (!r.size_bytes || !r.last_activity_at) return "not measured";
    return std::to_string(*r.size_bytes) + " " + std::to_string(r.last_activity_at->seconds) + "." +
           std::to_string(r.last_activity_at->nanos);
  });
  ASSERT_TRUE(child.exited);
  // Size and time come only from the readable entries, with seconds and nanoseconds joined by a
  // dot.
  EXPECT_EQ(child.output, std::to_string(want) + " 1600000001.7");
}

// A Borg repository outside the root, with a newer time and far more bytes than anything inside:
// whatever the scan reads or measures of it shows up in the report.
TEST_F(ScanTest, NothingOutsideTheRootIsReadThroughLinks) {
  const std::string outside = tmp_ / "outside";
  MakeDir(outside);
  WriteFile(outside + "/config", "[repository]\nid = outside-id\n");
  WriteFile(outside + "/big", std::string(1 << 20, 'b'));
  MakeDir(root_ + "/linked-config");
  // config inside this directory is a symlink to the outside config with its own ID.
  ASSERT_EQ(::symlink((outside + "/config").c_str(), (root_ + "/linked-config/config").c_str()), 0);
  MakeDir(root_ + "/desired-linked-config");
  ASSERT_EQ(
      ::symlink((outside + "/config").c_str(), (root_ + "/desired-linked-config/config").c_str()),
      0);
  // A desired name that is itself a link to the outside folder.
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/desired-link").c_str()), 0);
  // An undesired link to the outside folder, which also must not appear as unmanaged.
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/unmanaged-link").c_str()), 0);

  const auto state = MustScan({"desired-linked-config", "desired-link"});
  // A "config" that is a link gives no ID: the directory holding it is no unmanaged repository.
  EXPECT_THAT(*state.unmanaged, IsEmpty());
  ASSERT_EQ(state.repositories->size(), 2u);
  // "desired-link" sorts first because it is a prefix of "desired-linked-config"; being a link, it
  // is missing.
  EXPECT_EQ((*state.repositories)[0], Missing("desired-link"));
  const api::ObservedRepository& linked = (*state.repositories)[1];
  EXPECT_EQ(linked.directory, "desired-linked-config");
  EXPECT_TRUE(linked.exists);
  // The config link is not followed, so no ID is read.
  EXPECT_EQ(linked.borg_repo_id, "");
  // Size counts the link's own blocks, not the outside config or the big file.
  EXPECT_EQ(linked.size_bytes,
            Allocated({root_ + "/desired-linked-config", root_ + "/desired-linked-config/config"}));
}

// The scan lists the root, then opens each directory it found. Should the name be replaced by a
// link in between, what it measures is still the directory it opened, never the link's target.
TEST_F(ScanTest, InspectsTheOpenedDirectoryEvenWhenItsNameBecomesALink) {
  const std::string outside = tmp_ / "outside";
  MakeDir(outside);
  WriteFile(outside + "/config", "[repository]\nid = outside-id\n");
  WriteFile(outside + "/big", std::string(1 << 20, 'b'));
  SetMtime(outside + "/big", 2000000000, 0);
  MakeRepository("repo");
  WriteFile(root_ + "/repo/data", "inside");
  // All three get the same time, so the outside file's later time would stand out if measured.
  for (const std::string& path : {root_ + "/repo/data", root_ + "/repo/config", root_ + "/repo"}) {
    SetMtime(path, 1600000000, 0);
  }
  const int64_t inside_bytes =
      Allocated({root_ + "/repo", root_ + "/repo/config", root_ + "/repo/data"});

  const sys::UniqueFd root = Handle(root_);
  // The descriptor is taken before the swap, as the scan takes it after listing the root.
  auto opened = sys::OpenDirectoryAt(root, "repo");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // The directory moves away under its descriptor, and a link to the outside folder takes its
  // name.
  ASSERT_EQ(::rename((root_ + "/repo").c_str(), (tmp_ / "moved-away").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/repo").c_str()), 0);

  // Inspect works through the descriptor, so it still sees the moved directory's ID, size and
  // time.
  const api::ObservedRepository repository = Inspect(*opened, "repo");
  EXPECT_EQ(repository.borg_repo_id, "0123abcd");
  EXPECT_EQ(repository.size_bytes, inside_bytes);
  EXPECT_EQ(repository.last_activity_at, (base::Timestamp{1600000000, 0}));
  // Opened now, the name is no directory any more: the scan reports it missing.
  auto swapped = sys::OpenDirectoryAt(root, "repo");
  ASSERT_FALSE(swapped.has_value());
  // Opening the name again does not follow the link; it fails with ENOTDIR.
  EXPECT_TRUE(swapped.error().IsErrno(ENOTDIR)) << swapped.error().message();
}

TEST_F(ScanTest, NulBytesNeverReachTheKernel) {
  MakeDir(root_ + "/a");
  MakeDir(tmp_ / "elsewhere");
  // The kernel would read this root as root_ alone and scan it.
  const std::string root = root_ + std::string("\0/elsewhere", 11);
  auto state = Scan(root, {"a"});
  ASSERT_FALSE(state.has_value());
  // The NUL is written as \x00 in the message so the path can be read in full.
  EXPECT_EQ(state.error().message(),
            "repository root \"" + root_ + "\\x00/elsewhere\" contains a NUL byte");
  // A rejected argument, not a failed system call: no cause and no errno.
  EXPECT_EQ(state.error().cause(), nullptr);
  EXPECT_EQ(state.error().errno_code(), 0);

  // Desired names holding a NUL match no entry, "a" included.
  const std::string a_nul("a\0", 2);
  const std::string a_nul_b("a\0b", 3);
  // Both names are reported missing, sorted with the shorter prefix first.
  const auto scanned = MustScan({a_nul_b, a_nul});
  EXPECT_THAT(*scanned.repositories, ElementsAre(Missing(a_nul), Missing(a_nul_b)));
}

// tmpfs keeps any time utimensat sets; ext4 would clamp the far ones to 2446.
class TmpfsScanTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X's in shm_ in place, which is why the template lives in a writable
  // array.
  void SetUp() override {
    ASSERT_NE(::mkdtemp(shm_), nullptr) << "no tmpfs at /dev/shm";
    root_ = std::string(shm_) + "/repos";
    MakeDir(root_);
  }
  // Removes the whole temporary directory, repository included, after each test.
  void TearDown() override { std::filesystem::remove_all(shm_); }

  // The 32-character template and its NUL fit in the 40 bytes.
  char shm_[40] = "/dev/shm/ulvane-scan-test.XXXXXX";
  std::string root_;
};

TEST_F(TmpfsScanTest, TimesTheReportCannotCarryAreLeftOutOfTheLatest) {
  constexpr int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  constexpr int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
  // Each case sets the directory's and the file's times and the latest time the report is expected
  // to carry.
  const struct {
    std::string name;
    base::Timestamp directory, file;
    std::optional<base::Timestamp> want;
  } cases[] = {
      {"file in year 10000", {1600000000, 0}, {kYear10000, 0}, base::Timestamp{1600000000, 0}},
      {"file at the last writable instant",
       {1600000000, 0},
       {kYear10000 - 1, 999999999},
       base::Timestamp{kYear10000 - 1, 999999999}},
      {"directory itself in year 10000",
       {kYear10000 + 86400, 0},
       {1500000000, 7},
       base::Timestamp{1500000000, 7}},
      {"nothing writable", {kYear10000 + 1, 0}, {kYear0 - 1, 0}, std::nullopt},
      {"far future", {1000000000000000, 0}, {1000000000, 0}, base::Timestamp{1000000000, 0}},
      {"year 0 is writable", {kYear0, 0}, {kYear0 + 5, 0}, base::Timestamp{kYear0 + 5, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = root_ + "/repo";
    // Each case starts from a fresh repository so no time from the previous case remains.
    std::filesystem::remove_all(repo);
    MakeDir(repo);
    WriteFile(repo + "/file", std::string(10000, 'f'));
    SetMtime(repo + "/file", c.file.seconds, c.file.nanos);
    SetMtime(repo, c.directory.seconds, c.directory.nanos);
    // Guards that the file system stored the exact second; otherwise the case would test something
    // else.
    ASSERT_EQ(Lstat(repo).st_mtim.tv_sec, c.directory.seconds) << "the file system clamped it";
    ASSERT_EQ(Lstat(repo + "/file").st_mtim.tv_sec, c.file.seconds) << "clamped";

    auto state = Scan(root_, {"repo"});
    ASSERT_TRUE(state.has_value()) << state.error().message();
    const api::ObservedRepository& r = (*state->repositories)[0];
    // A time outside the range the report can carry is skipped and the next newest is used; in
    // "nothing writable" both are outside, so the time is absent.
    EXPECT_EQ(r.last_activity_at, c.want);
    // The entries still count for the size.
    EXPECT_EQ(r.size_bytes, Allocated({repo, repo + "/file"}));
    // Hashing the state must succeed, so no time that cannot be carried reaches it.
    auto digest = Hash(*state);
    EXPECT_TRUE(digest.has_value()) << digest.error().message();
  }
}

TEST_F(ScanTest, SizeIsAbsentOnlyWhenNothingWasMeasured) {
  // A descriptor that can no longer be examined: nothing at all is measured.
  const api::ObservedRepository gone = Inspect(sys::UniqueFd(), "gone");
  EXPECT_EQ(gone.directory, "gone");
  EXPECT_TRUE(gone.exists);
  EXPECT_EQ(gone.size_bytes, std::nullopt);
  EXPECT_EQ(gone.last_activity_at, std::nullopt);
  EXPECT_EQ(gone.borg_repo_id, "");

  // Something measured that occupies no blocks still reports a size of 0.
  WriteFile(root_ + "/empty-file", "");
  SetMtime(root_ + "/empty-file", 1650000000, 1);
  // O_PATH opens the file without reading it, enough for Inspect to examine it.
  const sys::UniqueFd file(::open((root_ + "/empty-file").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  const api::ObservedRepository empty = Inspect(file, "empty-file");
  // Zero blocks still gives a size of 0, not an absent one.
  EXPECT_EQ(empty.size_bytes, 0);
  EXPECT_EQ(empty.last_activity_at, (base::Timestamp{1650000000, 1}));
}

// Creates `depth` nested directories below `top` through descriptors: the deepest paths are far
// longer than PATH_MAX.
void MakeChain(const std::string& top, int depth) {
  // Each level is opened from the previous descriptor and the previous one is closed, so only one
  // is open at a time and no long path is ever used.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "nested", 0755), 0) << i;
    const int next = ::openat(fd, "nested", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  // Only the deepest directory gets this newest time, so the scan must reach the bottom to report
  // it.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1900000000, 42}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

int64_t DuBytes(const std::string& path) {
  // du with a block size of 1 prints the allocated bytes of the whole tree.
  FILE* pipe = ::popen(("du -s --block-size=1 " + path).c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  long long bytes = -1;
  EXPECT_EQ(std::fscanf(pipe, "%lld", &bytes), 1);
  ::pclose(pipe);
  // Stays -1 if du's output could not be read, which then fails the comparison.
  return bytes;
}

TEST_F(ScanTest, DeepChainIsMeasuredCompletelyUnderADescriptorLimitOf1024) {
  MakeRepository("deep");
  MakeChain(root_ + "/deep", 10000);
  const int64_t want = DuBytes(root_ + "/deep");

  const ulvane::testing::ChildResult child = ulvane::testing::RunInChild([&]() -> std::string {
    // Soft and hard limits are both 1024, set in the child only; a tree 10000 levels deep could
    // not be walked holding one descriptor per level.
    const struct rlimit limit = {1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
    auto state = Scan(root_, {"deep"});
    if (!state) return state.error().message();
    const auto& r = (*state->repositories)[0];
    if (!r.size_bytes || !r.last_activity_at) return "not measured";
    return std::to_string(*r.size_bytes) + " " + std::to_string(r.last_activity_at->seconds) + "." +
           std::to_string(r.last_activity_at->nanos);
  });
  ASSERT_TRUE(child.exited) << "killed by signal " << child.signal;
  // The size must match du exactly and the time must be the deepest directory's.
  EXPECT_EQ(child.output, std::to_string(want) + " 1900000000.42");
  // TempDir would take half a minute over the deep paths; rm works through descriptors.
  EXPECT_EQ(std::system(("rm -rf -- " + root_ + "/deep").c_str()), 0);
}

TEST(RepositoryIdTest, ReadsTheFirstIdOfTheRepositorySection) {
  const std::string fill_line(65535, 'x');  // with its newline exactly fills the buffer
  const struct {
    std::string name;
    std::string config;
    std::string want;
  } cases[] = {
      {"plain", "[repository]\nversion = 1\nid = 5f3c\n", "5f3c"},
      {"other section first", "[cache]\nid = wrong\n[repository]\nid = right\n", "right"},
      {"first id wins even empty", "[repository]\nid =\nid = later\n", ""},
      {"crlf", "[repository]\r\nversion = 1\r\nid = 5f3c\r\n", "5f3c"},
      {"blanks inside kept", "[repository]\nid =   a b\t \n", "a b"},
      {"equals in value", "[repository]\nid = a=b=\n", "a=b="},
      {"key in other case", "[repository]\nID = x\nId = y\n", ""},
      {"header in other case", "[Repository]\nid = x\n", ""},
      {"blanks inside header", "[ repository ]\nid = x\n", ""},
      {"header with trailing text", "[repository] x\nid = x\n", ""},
      {"indented lines", "  [repository]\t\n\t id \t= x \n", "x"},
      {"unicode white space",
       "\xc2\xa0[repository]\xe3\x80\x80\n\xe2\x80\x83id\xc2\xa0=\xc2\x85x\xe2\x80\xa8\n", "x"},
      {"section left", "[repository]\n[other]\nid = x\n", ""},
      {"line without equals", "[repository]\nid\nid = y\n", "y"},
      {"comment", "[repository]\n# id = x\n; id = y\n", ""},
      {"last line unterminated", "[repository]\nid = tail", "tail"},
      {"no section", "id = x\n", ""},
      {"empty file", "", ""},
      {"line filling the buffer", "[repository]\n" + fill_line + "\nid = ok\n", "ok"},
      {"line one byte longer", "[repository]\n" + fill_line + "x\nid = ok\n", ""},
      {"long line after the id", "[repository]\nid = ok\n" + fill_line + "xx\n", "ok"},
      {"unterminated last line just fits", "[repository]\nid = " + std::string(65535 - 5, 'v'),
       std::string(65535 - 5, 'v')},
      {"unterminated last line fills the buffer",
       "[repository]\nid = " + std::string(65536 - 5, 'v'), ""},
  };
  // One directory for all cases; WriteFile replaces the config each time.
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(tmp / "config", c.config);
    EXPECT_EQ(IdOf(tmp.path()), c.want);
  }
}

TEST(RepositoryIdTest, UnreadableConfigGivesNoId) {
  TempDir tmp;
  // A directory without config reads no ID.
  EXPECT_EQ(IdOf(tmp.path()), "");  // no config
  MakeDir(tmp / "config");
  EXPECT_EQ(IdOf(tmp.path()), "");  // a directory: the read fails
  ASSERT_EQ(::rmdir((tmp / "config").c_str()), 0);
  // A pipe nobody writes to must not block the scan.
  ASSERT_EQ(::mkfifo((tmp / "config").c_str(), 0600), 0);
  EXPECT_EQ(IdOf(tmp.path()), "");
  ASSERT_EQ(::unlink((tmp / "config").c_str()), 0);
  // A link, even to a valid config, is not read.
  WriteFile(tmp / "elsewhere", kBorgConfig);
  ASSERT_EQ(::symlink("elsewhere", (tmp / "config").c_str()), 0);
  EXPECT_EQ(IdOf(tmp.path()), "");
}

TEST(MissingRepositoriesTest, SortedAndNeverNull) {
  // An empty input gives an empty list, not an absent one.
  EXPECT_THAT(MissingRepositories({}), IsEmpty());
  EXPECT_THAT(MissingRepositories({"b", "a", "b"}),
              ElementsAre(Missing("a"), Missing("b"), Missing("b")));
}

// The size in bytes, judged by what was written rather than by the kernel's block count: a
// mebibyte of data that no file system can compress counts as a mebibyte, give or take the
// directory and the config, and a file that is all hole counts nothing for its length. Wrong
// units (blocks alone, or blocks of the file system's size) and lengths for allocation fail.
TEST_F(ScanTest, SizeIsTheWrittenDataNotTheLengthNorABlockCount) {
  constexpr int64_t kMiB = 1 << 20;
  const std::string repo = root_ + "/repo";
  MakeRepository("repo");
  std::string data(kMiB, '\0');
  // A fixed seed makes the random mebibyte the same on every run.
  std::mt19937_64 random(42);
  for (char& c : data) c = static_cast<char>(random());
  const int fd = ::open((repo + "/segment").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::fsync(fd), 0);  // allocated now, also where allocation is delayed
  ::close(fd);
  const int hole = ::open((repo + "/hole").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(hole, 0);
  // A 64 MiB length with no data: a length-based size would exceed the upper bound below.
  ASSERT_EQ(::ftruncate(hole, 64 * kMiB), 0);
  ::close(hole);

  const auto state = MustScan({"repo"});
  ASSERT_EQ(state.repositories->size(), 1u);
  const auto& size = (*state.repositories)[0].size_bytes;
  ASSERT_TRUE(size.has_value());
  // At least the written mebibyte, and below two mebibytes, because the hole adds nothing.
  EXPECT_GE(*size, kMiB);
  EXPECT_LT(*size, 2 * kMiB);
}

}  // namespace
}  // namespace ulvane::observe

namespace ulvane::observe {
namespace {

// The trash folder is no repository, whatever it holds: a Borg config in it (as a hand-made
// folder could have) does not make it an unmanaged one, and a desired name cannot report it.
// Its figures come from MeasureTrash alone.
TEST_F(ScanTest, TrashFolderIsNoRepositoryButIsMeasured) {
  // A Borg config directly in the trash folder, which must still not make it unmanaged.
  MakeRepository(".ulvane-trash");
  const std::string trash = root_ + "/.ulvane-trash";
  // A repository moved into the trash, with its own config and data.
  MakeRepository(".ulvane-trash/web-01.20261216T051251Z");
  WriteFile(trash + "/web-01.20261216T051251Z/segment", std::string(70000, 's'));
  WriteFile(trash + "/notes", "a file counts as an entry too");
  MakeDir(tmp_ / "outside");
  WriteFile(tmp_ / "outside/big", std::string(1 << 20, 'b'));
  // A link in the trash to the outside folder holding a mebibyte.
  ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (trash + "/link.20261216T051251Z").c_str()), 0);
  MakeRepository("kept");

  const auto state = MustScan({"web-01", ".ulvane-trash"});
  // Both desired names are missing: the trash is not reported, and web-01 inside it does not count
  // as web-01.
  EXPECT_EQ(*state.repositories, (std::vector{Missing(".ulvane-trash"), Missing("web-01")}));
  EXPECT_THAT(Directories(*state.unmanaged), ElementsAre("kept"));

  const std::string moved = trash + "/web-01.20261216T051251Z";
  // Everything below the trash folder counts, but not the folder's own blocks, and the link counts
  // only its own blocks.
  const int64_t want = Allocated({trash + "/config", moved, moved + "/config", moved + "/segment",
                                  trash + "/notes", trash + "/link.20261216T051251Z"});
  // Four entries sit directly in the folder: config, the moved repository, notes and the link.
  EXPECT_EQ(MeasureTrash(root_), (TrashUsage{.entries = 4, .bytes = want}));
  EXPECT_LT(want, 1 << 20);  // the link's target is not measured

  // No folder, or no root: nothing waits. A link or a file in the folder's place: no figures.
  EXPECT_EQ(MeasureTrash(tmp_ / "nowhere"), (TrashUsage{}));
  std::filesystem::remove_all(trash);
  // With the folder gone, usage is zero, not absent.
  EXPECT_EQ(MeasureTrash(root_), (TrashUsage{}));
  ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), trash.c_str()), 0);
  // A link where the folder should be gives no figures at all.
  EXPECT_EQ(MeasureTrash(root_), std::nullopt);
}

}  // namespace
}  // namespace ulvane::observe
