#include "sys/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/run_in_child.h"
#include "support/temp_dir.h"

namespace ulvane::sys {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::UmaskGuard;
using testing::WriteFile;

// Errors carry the bare errno, so that callers can tell "does not exist" from the rest.
TEST(StatTest, ErrnoKinds) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);

  auto followed = Stat(dir / "link");
  ASSERT_TRUE(followed);
  EXPECT_TRUE(S_ISREG(followed->st_mode));
  struct Case {
    std::string path;
    int err;
    std::string message;
  } cases[] = {
      {dir / "missing", ENOENT, "no such file or directory"},
      {dir / "dangling", ENOENT, "no such file or directory"},
      {dir / "file/below", ENOTDIR, "not a directory"},
  };
  for (const auto& c : cases) {
    auto result = Stat(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_TRUE(result.error().IsErrno(c.err)) << c.path;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(MakeDirectoriesTest, CreatesParentsWithTheMode) {
  TempDir dir;
  const std::string path = dir / "a/b/c";
  {
    UmaskGuard guard(0);
    ASSERT_TRUE(MakeDirectories(path, 0700));
  }
  for (const std::string& p : {dir / "a", dir / "a/b", path}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // Already there, also through a link and with trailing or doubled slashes.
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(MakeDirectories(path, 0700));
  EXPECT_TRUE(MakeDirectories(dir / "link", 0700));
  EXPECT_TRUE(MakeDirectories(dir / "a//b/c/", 0700));
  EXPECT_TRUE(MakeDirectories(dir / "a//x//y/", 0700));
  EXPECT_TRUE(Stat(dir / "a/x/y"));
  {
    UmaskGuard guard(077);
    ASSERT_TRUE(MakeDirectories(dir / "narrowed", 0755));
    EXPECT_EQ(Stat(dir / "narrowed")->st_mode & 07777, 0700u);
  }
}

TEST(MakeDirectoriesTest, SomethingElseInTheWay) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  for (const std::string& path : {dir / "file", dir / "file/below", dir / "file/below/deeper"}) {
    auto result = MakeDirectories(path, 0700);
    ASSERT_FALSE(result) << path;
    EXPECT_TRUE(result.error().IsErrno(ENOTDIR)) << path << ": " << result.error().message();
  }
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  auto through_dangling = MakeDirectories(dir / "dangling/x", 0700);
  ASSERT_FALSE(through_dangling);
  EXPECT_TRUE(through_dangling.error().IsErrno(EEXIST)) << through_dangling.error().message();
  EXPECT_FALSE(Stat(dir / "nowhere"));
}

TEST(MakeDirectoriesTest, PermissionDeniedAsUnprivilegedUser) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto child = testing::RunInChild([&]() -> std::string {
    if (!testing::DropToNobody()) return "cannot drop root";
    auto result = MakeDirectories(dir / "a/b", 0700);
    return result ? "created" : result.error().message();
  });
  EXPECT_EQ(child.output, "permission denied");
  EXPECT_FALSE(Stat(dir / "a"));
}

TEST(ReadWholeFileTest, ContentsAndErrors) {
  TempDir dir;
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteFile(dir / "big", big);
  WriteFile(dir / "empty", "");
  EXPECT_EQ(ReadWholeFile(dir / "big").value_or(""), big);
  EXPECT_EQ(ReadWholeFile(dir / "empty").value_or("x"), "");
  EXPECT_TRUE(ReadWholeFile(dir / "missing").error().IsErrno(ENOENT));
  EXPECT_TRUE(ReadWholeFile(dir.path()).error().IsErrno(EISDIR));
}

TEST(CreateExclusiveTest, NewNamesOnly) {
  TempDir dir;
  UmaskGuard guard(022);
  auto created = CreateExclusive(dir / "new", 0666);
  ASSERT_TRUE(created);
  EXPECT_EQ(::fcntl(created->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(Stat(dir / "new")->st_mode & 07777, 0644u);  // narrowed by the umask
  ASSERT_TRUE(ChangeMode(created->get(), 0600));
  EXPECT_EQ(Stat(dir / "new")->st_mode & 07777, 0600u);
  ASSERT_TRUE(WriteAll(created->get(), "hello"));
  ASSERT_TRUE(Sync(created->get()));
  ASSERT_TRUE(Close(*created));
  EXPECT_FALSE(created->valid());
  EXPECT_EQ(ReadFile(dir / "new"), "hello");

  // Any existing name counts, a dangling link included: it is never followed to create a file.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "dangling").c_str()), 0);
  for (const std::string& path : {dir / "new", dir / "dangling"}) {
    auto again = CreateExclusive(path, 0600);
    ASSERT_FALSE(again) << path;
    EXPECT_TRUE(again.error().IsErrno(EEXIST));
  }
  EXPECT_FALSE(Stat(dir / "target"));
}

TEST(RenameAndSyncTest, ReplaceAndDirectorySync) {
  TempDir dir;
  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  ASSERT_TRUE(Rename(dir / "a", dir / "b"));
  EXPECT_EQ(ReadFile(dir / "b"), "A");
  EXPECT_TRUE(Rename(dir / "a", dir / "b").error().IsErrno(ENOENT));
  EXPECT_TRUE(SyncDirectory(dir.path()));
  EXPECT_TRUE(SyncDirectory(dir / "missing").error().IsErrno(ENOENT));
  ASSERT_TRUE(Unlink(dir / "b"));
  EXPECT_TRUE(Unlink(dir / "b").error().IsErrno(ENOENT));
}

}  // namespace
}  // namespace ulvane::sys
