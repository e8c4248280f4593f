#include "sys/walk.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/run_in_child.h"
#include "support/temp_dir.h"

namespace ulvane::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using ulvane::testing::TempDir;
using ulvane::testing::WriteFile;

class Recorder : public WalkVisitor {
 public:
  void Entry(const FileMetadata& metadata) override {
    inodes.push_back(metadata.inode);
    blocks += metadata.blocks;
    if (on_entry) on_entry(metadata);
  }
  void Failure(const base::Error& error) override { failures.push_back(error.message()); }

  std::vector<ino_t> inodes;
  int64_t blocks = 0;
  std::vector<std::string> failures;
  std::function<void(const FileMetadata&)> on_entry;
};

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<ino_t> Inodes(const std::vector<std::string>& paths) {
  std::vector<ino_t> inodes;
  for (const auto& path : paths) inodes.push_back(Lstat(path).st_ino);
  return inodes;
}

void MakeDir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A tree of every kind of entry the walk must handle, with the paths it must visit.
struct SampleTree {
  explicit SampleTree(const std::string& root) : root(root) {
    MakeDir(root);
    MakeDir(root + "/a");
    MakeDir(root + "/a/b");
    MakeDir(root + "/a/b/c");
    MakeDir(root + "/empty");
    WriteFile(root + "/top.txt", std::string(10000, 'x'));
    WriteFile(root + "/a/b/c/deep.txt", "deep");
    WriteFile(root + "/a/b/mid.txt", "mid");
    EXPECT_EQ(::link((root + "/top.txt").c_str(), (root + "/a/hard").c_str()), 0);
    EXPECT_EQ(::symlink("../..", (root + "/a/b/up").c_str()), 0);
    EXPECT_EQ(::symlink("/", (root + "/root-link").c_str()), 0);
    EXPECT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    visited = {root,
               root + "/a",
               root + "/a/b",
               root + "/a/b/c",
               root + "/empty",
               root + "/top.txt",
               root + "/a/b/c/deep.txt",
               root + "/a/b/mid.txt",
               root + "/a/hard",
               root + "/a/b/up",
               root + "/root-link",
               root + "/fifo"};
  }
  std::string root;
  std::vector<std::string> visited;  // "hard" is the second link of top.txt: counted again
};

TEST(WalkTreeTest, VisitsEveryEntryOnceWithoutFollowingLinks) {
  TempDir tmp;
  SampleTree tree(tmp / "tree");
  int64_t expected_blocks = 0;
  for (const auto& path : tree.visited) expected_blocks += Lstat(path).st_blocks;

  for (int max_open : {64, 2}) {
    SCOPED_TRACE(max_open);
    Recorder recorder;
    const WalkStats stats = WalkTree(tree.root, recorder, {.max_open_directories = max_open});
    EXPECT_THAT(recorder.inodes, UnorderedElementsAreArray(Inodes(tree.visited)));
    EXPECT_EQ(recorder.blocks, expected_blocks);
    EXPECT_THAT(recorder.failures, IsEmpty());
    EXPECT_EQ(stats.entries, static_cast<int64_t>(tree.visited.size()));
    EXPECT_EQ(stats.max_depth, 3u);
    EXPECT_LE(stats.peak_open_directories, max_open + 1);
  }
}

// Branches at every depth, so that the walk climbs back through closed levels again and again
// and goes down anew from each of them.
TEST(WalkTreeTest, AnyDescriptorBoundGivesTheSameEntries) {
  TempDir tmp;
  std::vector<std::string> all;
  std::function<void(const std::string&, int)> grow = [&](const std::string& dir, int depth) {
    MakeDir(dir);
    all.push_back(dir);
    WriteFile(dir + "/f", std::string(depth * 3000, 'f'));
    all.push_back(dir + "/f");
    if (depth == 0) return;
    for (const char* name : {"x", "y", "z"}) grow(dir + "/" + name, depth - 1);
  };
  grow(tmp / "tree", 5);
  const std::vector<ino_t> expected = Inodes(all);

  for (int max_open : {2, 3, 4, 64}) {
    SCOPED_TRACE(max_open);
    Recorder recorder;
    const WalkStats stats = WalkTree(tmp / "tree", recorder, {.max_open_directories = max_open});
    EXPECT_THAT(recorder.inodes, UnorderedElementsAreArray(expected));
    EXPECT_EQ(stats.failures, 0);
    EXPECT_EQ(stats.max_depth, 5u);
    EXPECT_LE(stats.peak_open_directories, std::min(max_open + 1, 6));
  }
}

TEST(WalkTreeTest, StartingPointThatIsNotADirectory) {
  TempDir tmp;
  MakeDir(tmp / "dir");
  WriteFile(tmp / "dir/inside", "x");
  ASSERT_EQ(::symlink("dir", (tmp / "link").c_str()), 0);
  WriteFile(tmp / "file", "x");

  for (const std::string name : {"link", "file"}) {
    SCOPED_TRACE(name);
    Recorder recorder;
    const WalkStats stats = WalkTree(tmp / name, recorder);
    EXPECT_THAT(recorder.inodes, ElementsAre(Lstat(tmp / name).st_ino));
    EXPECT_EQ(stats.failures, 0);
  }

  Recorder recorder;
  const WalkStats stats = WalkTree(tmp / "missing", recorder);
  EXPECT_THAT(recorder.inodes, IsEmpty());
  EXPECT_EQ(stats.failures, 1);
  EXPECT_THAT(recorder.failures,
              ElementsAre("stat " + (tmp / "missing") + ": no such file or directory"));
}

TEST(WalkTreeTest, SkipsEntriesThatVanishAfterTheListing) {
  TempDir tmp;
  MakeDir(tmp / "dir");
  const std::vector<std::string> files = {tmp / "dir/one", tmp / "dir/two", tmp / "dir/three"};
  std::map<ino_t, std::string> by_inode;
  for (const auto& file : files) {
    WriteFile(file, "x");
    by_inode[Lstat(file).st_ino] = file;
  }

  Recorder recorder;
  std::string survivor;
  recorder.on_entry = [&](const FileMetadata& metadata) {
    // At the first file, remove the other two: they are listed already but not yet examined.
    if (!survivor.empty() || !by_inode.contains(metadata.inode)) return;
    survivor = by_inode[metadata.inode];
    for (const auto& file : files) {
      if (file != survivor) ::unlink(file.c_str());
    }
  };
  const WalkStats stats = WalkTree(tmp / "dir", recorder);
  ASSERT_FALSE(survivor.empty());
  EXPECT_EQ(stats.entries, 2);
  EXPECT_EQ(stats.failures, 2);
  for (const auto& failure : recorder.failures) {
    EXPECT_THAT(failure, ::testing::EndsWith(": no such file or directory"));
  }
}

// With only two descriptors the walk must climb back through ".."; a directory moved away while
// the walk is inside it leads ".." elsewhere, and the walk must notice and find its way back.
TEST(WalkTreeTest, ClimbsBackCorrectlyWhenADirectoryIsMovedDuringTheWalk) {
  TempDir tmp;
  const std::string root = tmp / "tree";
  MakeDir(root);
  MakeDir(root + "/a");
  MakeDir(root + "/a/d");
  MakeDir(root + "/a/d/p");
  MakeDir(root + "/a/d/q");
  WriteFile(root + "/a/d/p/m", "p");
  WriteFile(root + "/a/d/q/m", "q");
  const std::vector<std::string> all = {root,
                                        root + "/a",
                                        root + "/a/d",
                                        root + "/a/d/p",
                                        root + "/a/d/q",
                                        root + "/a/d/p/m",
                                        root + "/a/d/q/m"};
  const std::map<ino_t, std::string> marker_dir = {{Lstat(root + "/a/d/p/m").st_ino, "p"},
                                                   {Lstat(root + "/a/d/q/m").st_ino, "q"}};
  const std::vector<ino_t> expected = Inodes(all);

  Recorder recorder;
  bool moved = false;
  recorder.on_entry = [&](const FileMetadata& metadata) {
    auto it = marker_dir.find(metadata.inode);
    if (moved || it == marker_dir.end()) return;
    moved = true;
    ASSERT_EQ(::rename((root + "/a/d/" + it->second).c_str(), (root + "/moved").c_str()), 0);
  };
  const WalkStats stats = WalkTree(root, recorder, {.max_open_directories = 2});
  ASSERT_TRUE(moved);
  EXPECT_THAT(recorder.inodes, UnorderedElementsAreArray(expected));
  EXPECT_THAT(recorder.failures, IsEmpty());
  EXPECT_LE(stats.peak_open_directories, 3);
}

TEST(WalkTreeTest, UnreadableSubdirectoryIsCountedButNotEntered) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: to walk as nobody past a directory of root's closed to others";
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string root = tmp / "tree";
  MakeDir(root);
  MakeDir(root + "/locked");
  WriteFile(root + "/locked/secret", std::string(50000, 's'));
  WriteFile(root + "/open", "o");
  ASSERT_EQ(::chmod((root + "/locked").c_str(), 0), 0);
  const std::vector<ino_t> expected = Inodes({root, root + "/locked", root + "/open"});

  const ulvane::testing::ChildResult child = ulvane::testing::RunInChild([&]() -> std::string {
    if (!ulvane::testing::DropToNobody()) return "cannot drop privileges";
    Recorder recorder;
    const WalkStats stats = WalkTree(root, recorder);
    std::string out;
    std::vector<ino_t> inodes = recorder.inodes;
    std::sort(inodes.begin(), inodes.end());
    for (ino_t inode : inodes) out += std::to_string(inode) + " ";
    out += "| failures=" + std::to_string(stats.failures);
    for (const auto& failure : recorder.failures) out += " | " + failure;
    return out;
  });
  ASSERT_TRUE(child.exited) << child.signal;
  ASSERT_EQ(child.exit_code, 0);
  std::vector<ino_t> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  std::string want;
  for (ino_t inode : sorted) want += std::to_string(inode) + " ";
  want += "| failures=1 | open directory \"locked\": permission denied";
  EXPECT_EQ(child.output, want);
}

// A handle is taken on a directory, then its name is moved away and replaced by a link to
// another tree: everything done through the handle still sees the directory first opened.
TEST(WalkTreeTest, FromAHandleStaysInTheOpenedTreeWhenItsNameBecomesALink) {
  TempDir tmp;
  SampleTree tree(tmp / "tree");
  SampleTree other(tmp / "other");
  auto handle = OpenDirectory(tree.root);
  ASSERT_TRUE(handle.has_value()) << handle.error().message();
  const std::vector<ino_t> expected = Inodes(tree.visited);
  ASSERT_EQ(::rename(tree.root.c_str(), (tmp / "moved").c_str()), 0);
  ASSERT_EQ(::symlink(other.root.c_str(), tree.root.c_str()), 0);

  for (int max_open : {64, 2}) {
    SCOPED_TRACE(max_open);
    Recorder recorder;
    const WalkStats stats = WalkTree(*handle, recorder, {.max_open_directories = max_open});
    EXPECT_THAT(recorder.inodes, UnorderedElementsAreArray(expected));
    EXPECT_THAT(recorder.failures, IsEmpty());
    EXPECT_EQ(stats.max_depth, 3u);
  }
  // Listing through the handle starts from the first entry every time.
  for (int round = 0; round < 2; ++round) {
    auto entries = ReadDirectory(*handle);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    std::vector<std::string> names;
    for (const auto& entry : *entries) names.push_back(entry.name);
    EXPECT_THAT(names, ElementsAre("a", "empty", "fifo", "root-link", "top.txt"));
  }
}

TEST(WalkTreeTest, FromADescriptorOfAFileVisitsTheFileAlone) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  const UniqueFd file(::open((tmp / "file").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  Recorder recorder;
  const WalkStats stats = WalkTree(file, recorder);
  EXPECT_THAT(recorder.inodes, ElementsAre(Lstat(tmp / "file").st_ino));
  EXPECT_EQ(stats.failures, 0);

  Recorder closed;
  EXPECT_EQ(WalkTree(UniqueFd(), closed).failures, 1);
  EXPECT_THAT(closed.inodes, IsEmpty());
  EXPECT_THAT(closed.failures, ElementsAre("stat starting point: bad file descriptor"));
}

TEST(OpenDirectoryAtTest, OpensOnlyAnEntryThatIsADirectoryItself) {
  TempDir tmp;
  MakeDir(tmp / "dir");
  WriteFile(tmp / "dir/inside", "x");
  ASSERT_EQ(::symlink("dir", (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (tmp / "dangling").c_str()), 0);
  WriteFile(tmp / "file", "x");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  auto parent = OpenDirectory(tmp.path());
  ASSERT_TRUE(parent.has_value()) << parent.error().message();

  const struct {
    std::string name;
    int code;  // 0: opens
  } cases[] = {
      {"dir", 0},
      {"link", ENOTDIR},
      {"dangling", ENOTDIR},
      {"file", ENOTDIR},
      {"fifo", ENOTDIR},
      {"missing", ENOENT},
      {"", EINVAL},
      {".", EINVAL},
      {"..", EINVAL},
      {"dir/", EINVAL},
      {"link/", EINVAL},
      {std::string("dir\0/..", 6), EINVAL},
      {std::string("dir\0x", 5), EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    auto opened = OpenDirectoryAt(*parent, c.name);
    if (c.code == 0) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      Recorder recorder;
      WalkTree(*opened, recorder);
      EXPECT_THAT(recorder.inodes,
                  UnorderedElementsAreArray(Inodes({tmp / "dir", tmp / "dir/inside"})));
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_TRUE(opened.error().IsErrno(c.code)) << opened.error().message();
    }
  }
}

// The kernel reads a path up to its first NUL: each of these would act on `dir` itself.
TEST(WalkTest, RefusesPathsHoldingANulByte) {
  TempDir tmp;
  SampleTree tree(tmp / "dir");
  const std::string path = tree.root + std::string("\0/elsewhere", 11);

  auto opened = OpenDirectory(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().IsErrno(EINVAL));
  auto listed = ReadDirectory(path);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().IsErrno(EINVAL));
  EXPECT_EQ(listed.error().message(), "invalid argument");
  Recorder recorder;
  const WalkStats stats = WalkTree(path, recorder);
  EXPECT_THAT(recorder.inodes, IsEmpty());
  EXPECT_EQ(stats.failures, 1);
  EXPECT_THAT(recorder.failures,
              ElementsAre("stat \"" + tree.root + "\\x00/elsewhere\": invalid argument"));
}

// Creates `depth` nested directories named "level" below `root` through descriptors, since
// the deepest paths are far longer than PATH_MAX.
void MakeChain(const std::string& root, int depth) {
  MakeDir(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "level", 0755), 0) << i;
    const int next = ::openat(fd, "level", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  WriteFile("/proc/self/fd/" + std::to_string(fd) + "/bottom", "end");
  ::close(fd);
}

TEST(WalkTreeTest, DeepChainUnderADescriptorLimitOf1024) {
  TempDir tmp;
  const std::string root = tmp / "chain";
  constexpr int kDepth = 10000;
  MakeChain(root, kDepth);

  const ulvane::testing::ChildResult child = ulvane::testing::RunInChild([&]() -> std::string {
    const struct rlimit limit = {1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
    Recorder recorder;
    const WalkStats stats = WalkTree(root, recorder);
    return "entries=" + std::to_string(stats.entries) +
           " failures=" + std::to_string(stats.failures) +
           " depth=" + std::to_string(stats.max_depth) +
           " bounded=" + std::to_string(stats.peak_open_directories <= 65);
  });
  ASSERT_TRUE(child.exited) << "killed by signal " << child.signal;
  EXPECT_EQ(child.exit_code, 0);
  // The starting point, kDepth directories and the file at the bottom.
  EXPECT_EQ(child.output, "entries=10002 failures=0 depth=10000 bounded=1");
  // TempDir would take half a minute over the deep paths; rm works through descriptors.
  EXPECT_EQ(std::system(("rm -rf -- " + root).c_str()), 0);
}

TEST(ReadDirectoryTest, ListsSortedByBytesWithTypesOfTheEntriesThemselves) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeDir(root);
  MakeDir(root + "/b");
  MakeDir(root + "/B");
  WriteFile(root + "/a", "");
  WriteFile(root + "/\xc3\xa4", "");
  ASSERT_EQ(::symlink("b", (root + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/Z").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("root", (tmp / "root-link").c_str()), 0);

  const std::vector<DirectoryEntry> want = {
      {"B", FileType::kDirectory}, {"Z", FileType::kOther},      {"a", FileType::kRegular},
      {"b", FileType::kDirectory}, {"link", FileType::kSymlink}, {"\xc3\xa4", FileType::kRegular}};
  for (const std::string& path : {root, tmp / "root-link"}) {
    SCOPED_TRACE(path);
    auto entries = ReadDirectory(path);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    EXPECT_EQ(*entries, want);
  }

  MakeDir(tmp / "empty");
  auto empty = ReadDirectory(tmp / "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
}

TEST(ReadDirectoryTest, ErrorsCarryTheCauseAlone) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  ASSERT_EQ(::symlink("nowhere", (tmp / "dangling").c_str()), 0);
  const struct {
    std::string path;
    int code;
    std::string message;
  } cases[] = {
      {tmp / "missing", ENOENT, "no such file or directory"},
      {tmp / "dangling", ENOENT, "no such file or directory"},
      {tmp / "file", ENOTDIR, "not a directory"},
      {tmp / "file/below", ENOTDIR, "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto entries = ReadDirectory(c.path);
    ASSERT_FALSE(entries.has_value());
    EXPECT_TRUE(entries.error().IsErrno(c.code));
    EXPECT_EQ(entries.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ulvane::sys
