#include "sys/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "support/run_in_child.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace ulvane::sys {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::string kStrace = ULVANE_STRACE;
const std::string kRemoveTool = ULVANE_REMOVE_TREE_TOOL;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeDir(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}
void MakeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Sets or clears the immutable flag (what `chattr +i` does). Fails the test, with the reason,
// where the filesystem or the process cannot: such a machine cannot run this check, and saying
// so beats skipping it silently.
void SetImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  int flags = 0;
  const bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL),
                   ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  const int err = errno;
  ::close(fd);
  ASSERT_TRUE(ok) << "cannot " << (on ? "set" : "clear") << " the immutable flag on " << path
                  << " (chattr " << (on ? "+i" : "-i") << "): " << std::strerror(err)
                  << "; this test needs a filesystem with inode flags (ext4, xfs, btrfs) and "
                     "CAP_LINUX_IMMUTABLE";
}

TEST(RemoveTreeTest, RemovesEverythingAndFollowsNoLink) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: to remove a directory whose mode (0) lets no one else in";
  TempDir dir;
  const std::string outside = dir / "outside";
  MakeDir(outside);
  WriteFile(outside + "/precious", "keep");
  MakeDir(outside + "/sub");
  WriteFile(outside + "/sub/precious", "keep");

  const std::string tree = dir / "tree";
  MakeDir(tree);
  MakeDir(tree + "/a");
  MakeDir(tree + "/a/b");
  MakeDir(tree + "/empty");
  WriteFile(tree + "/a/b/file", "x");
  WriteFile(tree + "/top", "x");
  ASSERT_EQ(::mkfifo((tree + "/a/fifo").c_str(), 0600), 0);
  MakeLink(outside, tree + "/link-to-dir");
  MakeLink(outside + "/precious", tree + "/a/link-to-file");
  MakeLink("/nonexistent/target", tree + "/a/b/dangling");
  MakeLink("..", tree + "/a/b/up");
  ASSERT_EQ(::chmod((tree + "/a/b").c_str(), 0), 0);  // root removes it all the same

  ASSERT_TRUE(RemoveTree(tree));
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(ReadFile(outside + "/precious"), "keep");
  EXPECT_EQ(ReadFile(outside + "/sub/precious"), "keep");
}

TEST(RemoveTreeTest, PathItselfALinkIsRemovedAsALink) {
  TempDir dir;
  const std::string target = dir / "target";
  MakeDir(target);
  WriteFile(target + "/precious", "keep");
  for (const char* name : {"link", "link-with-slash"}) {
    MakeLink(target, dir / name);
  }
  ASSERT_TRUE(RemoveTree(dir / "link"));
  // A trailing slash names the link too, not the directory behind it.
  ASSERT_TRUE(RemoveTree(dir / "link-with-slash/"));
  EXPECT_FALSE(Exists(dir / "link"));
  EXPECT_FALSE(Exists(dir / "link-with-slash"));
  EXPECT_EQ(ReadFile(target + "/precious"), "keep");
}

TEST(RemoveTreeTest, SingleFilesAndMissingPaths) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_TRUE(RemoveTree(dir / "file"));
  EXPECT_FALSE(Exists(dir / "file"));
  EXPECT_TRUE(RemoveTree(dir / "missing"));
  EXPECT_TRUE(RemoveTree(dir / "missing/below"));
  // A parent that is a file: the path cannot exist below it, and that is reported.
  WriteFile(dir / "plain", "x");
  auto below_file = RemoveTree(dir / "plain/x");
  ASSERT_FALSE(below_file);
  EXPECT_TRUE(below_file.error().IsErrno(ENOTDIR)) << below_file.error().message();
}

TEST(RemoveTreeTest, RefusesDotDotDotAndRoot) {
  TempDir dir;
  MakeDir(dir / "x");
  WriteFile(dir / "x/canary", "x");
  for (const std::string& path : {dir / "x/.", dir / "x/..", std::string("."), std::string("..")}) {
    auto result = RemoveTree(path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().message(), "remove " + path + ": invalid argument");
  }
  EXPECT_TRUE(Exists(dir / "x/canary"));
  // "/" only inside a chroot holding a canary, so that a fault costs nothing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to try \"/\" inside a chroot";
  const auto child = testing::RunInChild([&]() -> std::string {
    if (::chroot(dir.path().c_str()) != 0 || ::chdir("/") != 0) return "cannot chroot";
    auto result = RemoveTree("/");
    return result ? "removed" : result.error().message();
  });
  EXPECT_EQ(child.output, "remove /: invalid argument");
  EXPECT_TRUE(Exists(dir / "x/canary"));
}

// The kernel reads a path up to its first NUL: "victim\0-not-really" would remove "victim".
TEST(RemoveTreeTest, RefusesANulByte) {
  TempDir dir;
  MakeDir(dir / "victim");
  WriteFile(dir / "victim/canary", "x");
  const std::string path = dir / std::string("victim\0-not-really", 18);
  auto result = RemoveTree(path);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsErrno(EINVAL));
  EXPECT_EQ(result.error().message(),
            "remove \"" + dir.path() + "/victim\\x00-not-really\": invalid argument");
  EXPECT_TRUE(Exists(dir / "victim/canary"));
}

// An entry that cannot be removed does not stop the rest; its failure is the one reported.
TEST(RemoveTreeTest, UndeletableEntryDoesNotStopTheRest) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: to set the immutable flag (CAP_LINUX_IMMUTABLE)";
  TempDir dir;
  const std::string tree = dir / "tree";
  MakeDir(tree);
  for (const std::string sub : {"a", "b", "c"}) {
    MakeDir(tree + "/" + sub);
    for (int i = 0; i < 5; ++i) WriteFile(tree + "/" + sub + "/f" + std::to_string(i), "x");
    MakeDir(tree + "/" + sub + "/deeper");
    WriteFile(tree + "/" + sub + "/deeper/g", "x");
  }
  const std::string stuck = tree + "/b/stuck";
  WriteFile(stuck, "x");
  SetImmutable(stuck, true);
  if (::testing::Test::HasFatalFailure()) return;
  struct Unstick {
    std::string path;
    ~Unstick() { SetImmutable(path, false); }
  } unstick{stuck};

  auto result = RemoveTree(tree);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "remove " + stuck + ": operation not permitted");
  EXPECT_TRUE(result.error().IsErrno(EPERM));
  // Only the stuck file and the directories holding it are left.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
    left.push_back(entry.path());
  }
  EXPECT_EQ(left, (std::vector<std::string>{tree + "/b", stuck}));
}

// Builds dir/tree/d/d/.../d, `depth` directories below tree, each also holding a file; through
// descriptors, since the deep paths are far longer than PATH_MAX.
void BuildChain(const std::string& tree, int depth) {
  MakeDir(tree);
  int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0) << i;
    ::close(file);
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  ::close(fd);
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(RemoveTreeTest, DeepTreeUnderADescriptorLimit) {
  TempDir dir;
  const std::string tree = dir / "tree";
  BuildChain(tree, 10000);
  if (::testing::Test::HasFatalFailure()) return;
  const auto child = testing::RunInChild([&]() -> std::string {
    const rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot set the limit";
    auto result = RemoveTree(tree);
    return result ? "removed" : result.error().message();
  });
  EXPECT_EQ(child.output, "removed");
  EXPECT_FALSE(Exists(tree));
}

// The number of descriptors does not grow with the depth: a limit barely above what the process
// holds already is enough.
TEST(RemoveTreeTest, DescriptorsStayBounded) {
  TempDir dir;
  const std::string tree = dir / "tree";
  BuildChain(tree, 300);
  if (::testing::Test::HasFatalFailure()) return;
  const auto child = testing::RunInChild([&]() -> std::string {
    const rlim_t open_now = static_cast<rlim_t>(OpenDescriptors());
    const rlimit limit{open_now + 40, open_now + 40};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot set the limit";
    auto result = RemoveTree(tree);
    return result ? "removed" : result.error().message();
  });
  EXPECT_EQ(child.output, "removed");
  EXPECT_FALSE(Exists(tree));
}

// Runs the removal tool under strace with the first matching call delayed, waits until that call
// has been entered (strace writes its first half to the log before the delay), runs `meanwhile`,
// and returns the tool's exit and the log.
struct DelayedRun {
  testing::ProgramExit exit;
  std::string log;
  std::string output;
};
DelayedRun RunWithDelay(const TempDir& logs, const std::string& traced_path,
                        const std::string& syscall, const std::string& entered,
                        const std::string& path, const std::function<void()>& meanwhile) {
  const std::string log = logs / "strace.log";
  const pid_t pid = testing::StartProgram(
      {kStrace, "-qq", "-o", log, "-P", traced_path, "-e", "trace=" + syscall, "-e",
       "inject=" + syscall + ":delay_enter=3000000:when=1", "--", kRemoveTool, path},
      logs / "output");
  EXPECT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = Exists(log) && ReadFile(log).find(entered) != std::string::npos;
  }
  EXPECT_TRUE(seen) << "the delayed call was never entered";
  if (seen) meanwhile();
  DelayedRun run;
  run.exit = testing::WaitProgram(pid);
  run.log = ReadFile(log);
  run.output = ReadFile(logs / "output");
  return run;
}

// A directory replaced by a link to a directory outside the tree, after it was found to be a
// directory and before it is opened: the link is removed, nothing behind it.
TEST(RemoveTreeTest, DirectorySwappedForALinkDuringRemoval) {
  TempDir dir;
  TempDir logs;
  const std::string outside = dir / "outside";
  MakeDir(outside);
  WriteFile(outside + "/precious", "keep");
  MakeDir(outside + "/sub");
  WriteFile(outside + "/sub/precious", "keep");
  const std::string tree = dir / "tree";
  MakeDir(tree);
  MakeDir(tree + "/victim");
  WriteFile(tree + "/victim/inside", "x");
  WriteFile(tree + "/file", "x");

  // Only the opening of "victim" is an openat relative to the tree's own descriptor.
  const auto run = RunWithDelay(logs, tree, "openat", "\"victim\"", tree, [&] {
    ASSERT_EQ(::rename((tree + "/victim").c_str(), (dir / "moved-victim").c_str()), 0);
    MakeLink(outside, tree + "/victim");
  });
  EXPECT_EQ(run.exit.code, 0) << run.output;
  // The race was hit where intended: the open refused the link.
  EXPECT_TRUE(run.log.find("= -1 ELOOP") != std::string::npos ||
              run.log.find("= -1 ENOTDIR") != std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("O_NOFOLLOW"), std::string::npos) << run.log;
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(ReadFile(outside + "/precious"), "keep");
  EXPECT_EQ(ReadFile(outside + "/sub/precious"), "keep");
  EXPECT_EQ(ReadFile(dir / "moved-victim/inside"), "x");
}

// Deep inside the tree, ancestors are closed and reopened through "..". When a directory on the
// way back up was moved elsewhere meanwhile, ".." leads outside the tree: the removal stops there
// instead of removing, in that foreign directory, names that stood in the tree.
TEST(RemoveTreeTest, StopsWhenAnAncestorWasMovedAway) {
  TempDir dir;
  TempDir logs;
  const std::string tree = dir / "tree";
  std::string path = tree;
  MakeDir(tree);
  std::string d5;
  for (int i = 1; i <= 40; ++i) {
    path += "/d" + std::to_string(i);
    MakeDir(path);
    if (i == 4) WriteFile(path + "/precious", "tree's own");
    if (i == 5) d5 = path;
  }
  WriteFile(path + "/f", "x");
  const std::string deepest = path;
  const std::string elsewhere = dir / "elsewhere";
  MakeDir(elsewhere);
  WriteFile(elsewhere + "/precious", "keep");

  const auto run = RunWithDelay(logs, deepest, "unlinkat", "\"f\"", tree, [&] {
    ASSERT_EQ(::rename(d5.c_str(), (elsewhere + "/d5").c_str()), 0);
  });
  EXPECT_EQ(run.exit.code, 1);
  EXPECT_EQ(run.output, "directory " + d5 + " moved during removal\n");
  EXPECT_EQ(ReadFile(elsewhere + "/precious"), "keep");
  // What was below the moved directory is gone; the moved directory and the top stay.
  EXPECT_TRUE(Exists(elsewhere + "/d5"));
  EXPECT_FALSE(Exists(elsewhere + "/d5/d6"));
  EXPECT_EQ(ReadFile(tree + "/d1/d2/d3/d4/precious"), "tree's own");
}

}  // namespace
}  // namespace ulvane::sys
