/*
 * Tests WriteFileAtomic and the path helpers TargetDirectory and TargetBaseName against a real
 * filesystem, each case in a fresh TempDir. Most cases check the content, the exact permission
 * bits and the inode, which shows replacement by rename rather than rewriting in place. They also
 * check that only the target remains in the directory, so no temporary file is left. Cases that
 * need another user run as root and do the write in a child process dropped to nobody; they are
 * skipped otherwise. Error cases compare the exact message text and the errno.
 */
#include "sys/atomic_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_in_child.h"
#include "support/temp_dir.h"

namespace ulvane::sys {
namespace {

using testing::Names;
using testing::ReadFile;
using testing::TempDir;
using testing::UmaskGuard;
using testing::WriteFile;

// lstat does not follow symlinks, so tests can see whether a symlinked target became a regular
// file. A failed lstat is an expectation failure and yields a zeroed stat.
struct stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The directory part is normalised lexically: "a//b/./c" gives "a/b", "x/../keys" gives ".", and a
// bare name gives ".".
TEST(TargetPartsTest, Table) {
  struct Case {
    std::string path, directory, base;
  } cases[] = {
      {"authorized_keys", ".", "authorized_keys"},
      {"/home/borg/.ssh/authorized_keys", "/home/borg/.ssh", "authorized_keys"},
      {"/authorized_keys", "/", "authorized_keys"},
      {"a//b/./c", "a/b", "c"},
      {"../keys", "..", "keys"},
      {"x/../keys", ".", "keys"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TargetDirectory(c.path), c.directory) << c.path;
    EXPECT_EQ(TargetBaseName(c.path), c.base) << c.path;
  }
}

// The final bits are exactly the requested ones, whatever the umask and the former file's bits.
TEST(WriteFileAtomicTest, ExactModeUnderAnyUmask) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> former;  // bits of an existing target, none when absent
    mode_t mode;
  } cases[] = {
      {022, std::nullopt, 0600}, {077, std::nullopt, 0600}, {022, 0644, 0600},
      {077, 0644, 0600},         {077, 0600, 0644},         {0777, 0400, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
    TempDir dir;
    const std::string target = dir / "authorized_keys";
    if (c.former) {
      WriteFile(target, "former content\n");
      ASSERT_EQ(::chmod(target.c_str(), *c.former), 0);
    }
    {
      // The guard restores the former umask at the end of this scope, even when the ASSERT returns
      // early, so later cases and tests run under the usual umask.
      UmaskGuard guard(c.umask);
      ASSERT_TRUE(WriteFileAtomic(target, "new content\n", c.mode));
    }
    EXPECT_EQ(ReadFile(target), "new content\n");
    const struct stat st = LStat(target);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask of 07777 also covers the set-ID and sticky bits, so any extra bit fails the
    // comparison.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"authorized_keys"});
  }
}

TEST(WriteFileAtomicTest, ReplacesByRenameNotInPlace) {
  TempDir dir;
  const std::string target = dir / "keys";
  WriteFile(target, "old");
  // Ownership is not carried over: the new file belongs to the writing process.
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  const ino_t old_inode = LStat(target).st_ino;
  // A reader holding the old file keeps seeing the old content.
  const std::string held = dir / "held";
  // The hard link keeps the old inode reachable as "held". A rename leaves "old" there, while a
  // rewrite in place would change it too.
  ASSERT_EQ(::link(target.c_str(), held.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(target, "new", 0600));
  const struct stat st = LStat(target);
  EXPECT_NE(st.st_ino, old_inode);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(ReadFile(held), "old");
  EXPECT_EQ(ReadFile(target), "new");
}

// KeepOwner hands the new file to the owner of the one it replaces, so that an account reading
// its own file (sshd reading authorized_keys as the user) still can. The owner is set before the
// mode, since changing the owner of an executable file clears its set-ID bits: a mode with them
// shows the order.
TEST(WriteFileAtomicTest, KeepOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to give files to another user";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& target)> arrange;
  } cases[] = {
      {"file of another user",
       [&](const std::string&, const std::string& target) {
         WriteFile(target, "old");
         ASSERT_EQ(::chown(target.c_str(), uid, gid), 0);
       }},
      {"link of another user to a file of root's",
       [&](const std::string& dir, const std::string& target) {
         WriteFile(dir + "/elsewhere", "old");
         ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), target.c_str()), 0);
         // Only the link itself belongs to nobody, and the file it points to stays root's.
         // Expecting nobody as owner shows that the owner is taken from the link, not from what it
         // points to.
         ASSERT_EQ(::lchown(target.c_str(), uid, gid), 0);
       }},
      {"no file, directory of another user",
       [&](const std::string& dir, const std::string&) {
         // With no existing target, the owner expected for the new file is that of the directory.
         ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir / "authorized_keys";
    c.arrange(dir.path(), target);
    // 06750 carries both set-ID bits. If the mode were set before the chown, the chown would clear
    // them and the check below would fail.
    ASSERT_TRUE(WriteFileAtomic(target, "new", 06750, FileOwner::kKeepOwner));
    const struct stat st = LStat(target);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 06750u);
    EXPECT_EQ(ReadFile(target), "new");
  }
}

// Giving a file away takes privileges: without them the write fails before the rename and the
// target stays as it was.
TEST(WriteFileAtomicTest, KeepOwnerWithoutPrivileges) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: to write as nobody a file that belongs to root";
  TempDir dir;
  // The directory is opened to everyone, so the child can create the temporary file, and the
  // failure can only come from the chown.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string target = dir / "authorized_keys";
  WriteFile(target, "old\n");  // root's
  const auto child = testing::RunInChild([&]() -> std::string {
    if (!testing::DropToNobody()) return "cannot drop root";
    auto result = WriteFileAtomic(target, "new\n", 0600, FileOwner::kKeepOwner);
    return result ? "succeeded" : result.error().message();
  });
  EXPECT_EQ(child.output, "chown temp file: operation not permitted");
  EXPECT_EQ(ReadFile(target), "old\n");
  // The target still belongs to root, not just its content kept.
  EXPECT_EQ(LStat(target).st_uid, 0u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"authorized_keys"});
}

TEST(WriteFileAtomicTest, SymlinkTargetBecomesARegularFile) {
  TempDir dir;
  const std::string pointee = dir / "elsewhere";
  const std::string target = dir / "authorized_keys";
  WriteFile(pointee, "pointee content\n");
  ASSERT_EQ(::symlink(pointee.c_str(), target.c_str()), 0);
  // Writing through the symlink path replaces the link itself, which the pointee check below
  // confirms stays unchanged.
  ASSERT_TRUE(WriteFileAtomic(target, "new content\n", 0600));
  const struct stat st = LStat(target);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(target), "new content\n");
  EXPECT_EQ(ReadFile(pointee), "pointee content\n");
}

TEST(WriteFileAtomicTest, EmptyData) {
  TempDir dir;
  const std::string target = dir / "keys";
  WriteFile(target, "something");
  ASSERT_TRUE(WriteFileAtomic(target, "", 0600));
  const struct stat st = LStat(target);
  // Empty data is not an error: it yields a zero-length file with the requested mode.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Content made while it is written arrives byte for byte however it is cut (pieces around and
// across the 64 KiB the writes gather, empty ones, one larger than that); a producer that fails
// leaves the old file as it was and no temporary file, even after much was written.
TEST(WriteFileAtomicTest, ProducedContent) {
  std::string big(200'000, 'x');
  // Every seventh byte varies (i = 7 gives 'h'), so a piece dropped, repeated or reordered changes
  // the content, whereas a uniform string would hide it.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    std::vector<size_t> cuts;  // piece sizes, repeated until the text is used up
  };
  const Case cases[] = {
      {"one piece", {big.size()}},
      {"lines", {230}},
      {"empty pieces between", {0, 1000, 0}},
      {"just below and above the buffer", {65535, 65537}},
      {"exactly the buffer", {65536}},
      {"small then large", {10, 150'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir / "keys";
    auto written = WriteFileAtomic(
        target,
        [&](const PieceWriter& write) -> base::Status {
          for (size_t at = 0, k = 0; at < big.size(); ++k) {
            // k cycles through the cuts, and n is clamped to what remains. For example, {65535,
            // 65537} writes 65535, 65537 and 65535, reaching 196607, and then a last piece of
            // 3393.
            const size_t n = std::min(c.cuts[k % c.cuts.size()], big.size() - at);
            // An error from the piece writer is returned at once, so the producer stops and the
            // write fails with it.
            if (auto st = write(std::string_view(big).substr(at, n)); !st) return st;
            at += n;
          }
          return {};
        },
        0600);
    ASSERT_TRUE(written) << written.error().message();
    // EXPECT_TRUE on == avoids printing two 200 000-byte strings on a mismatch.
    EXPECT_TRUE(ReadFile(target) == big);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"keys"});
  }

  TempDir dir;
  const std::string target = dir / "keys";
  WriteFile(target, "old");
  auto failed = WriteFileAtomic(
      target,
      [&](const PieceWriter& write) -> base::Status {
        // A full 200 000 bytes, more than the 64 KiB buffer, are written before the failure, so
        // data has reached the temporary file, which still must be removed.
        if (auto st = write(big); !st) return st;
        return base::Fail(base::Error("made up"));
      },
      0600);
  ASSERT_FALSE(failed);
  // The producer's own error comes back unchanged as the result.
  EXPECT_EQ(failed.error().message(), "made up");
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"keys"});
}

TEST(WriteFileAtomicTest, TargetIsADirectoryFailsAtRenameAndCleansUp) {
  TempDir dir;
  const std::string target = dir / "keys";
  // A non-empty directory at the target path: creating and writing the temporary file succeed, and
  // only the rename fails, with EISDIR.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  WriteFile(target + "/inside", "x");
  auto result = WriteFileAtomic(target, "data", 0600);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsErrno(EISDIR)) << result.error().message();
  // The temporary name is the target's base name plus ".ulvane-backup." plus a number of one to
  // ten digits with no leading zero, in the target's directory.
  const std::regex want("rename " + dir.path() + "/keys\\.ulvane-backup\\.[1-9][0-9]{0,9} to " +
                        target + ": is a directory");
  EXPECT_TRUE(std::regex_match(result.error().message(), want)) << result.error().message();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"keys"});
  // The failed rename leaves the directory and its contents intact.
  EXPECT_EQ(ReadFile(target + "/inside"), "x");
}

TEST(WriteFileAtomicTest, MissingDirectory) {
  TempDir dir;
  const std::string missing = dir / "no/such";
  auto result = WriteFileAtomic(missing + "/authorized_keys", "data", 0600);
  ASSERT_FALSE(result);
  // The message names the directory rather than the target, since the first failing step is
  // creating the temporary file there.
  EXPECT_EQ(result.error().message(),
            "create temp file in " + missing + ": no such file or directory");
  EXPECT_TRUE(result.error().IsErrno(ENOENT));
  // The missing directories are not created.
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(WriteFileAtomicTest, UnwritableDirectoryAsUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to write as nobody into a directory of root's";
  TempDir dir;
  // With mode 0755, nobody can read the directory but cannot create the temporary file in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string target = dir / "authorized_keys";
  WriteFile(target, "old\n");
  const auto child = testing::RunInChild([&]() -> std::string {
    if (!testing::DropToNobody()) return "cannot drop root";
    auto result = WriteFileAtomic(target, "new\n", 0600);
    return result ? "succeeded" : result.error().message();
  });
  // The child must have exited normally; otherwise its output would not be a result to compare.
  ASSERT_TRUE(child.exited) << child.signal;
  EXPECT_EQ(child.output, "create temp file in " + dir.path() + ": permission denied");
  EXPECT_EQ(ReadFile(target), "old\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"authorized_keys"});
}

TEST(WriteFileAtomicTest, RelativeTargetUsesTheWorkingDirectory) {
  TempDir dir;
  const std::string saved = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto result = WriteFileAtomic("authorized_keys", "relative\n", 0600);
  // The working directory is restored before any result is checked, so a failing ASSERT cannot
  // leave later tests inside a directory that is about to be removed.
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(ReadFile(dir / "authorized_keys"), "relative\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"authorized_keys"});
}

// A reader running beside a writer that keeps replacing the file never sees a mixture or a
// truncated file. Bounded by a count of rewrites and by time.
TEST(WriteFileAtomicTest, ConcurrentReaderSeesOnlyWholeContents) {
  TempDir dir;
  const std::string target = dir / "authorized_keys";
  const std::string a(64 * 1024, 'a');
  // The two contents differ in length (65536 against 102401 bytes), so a truncated read or a
  // mixture of them matches neither.
  const std::string b = std::string(100 * 1024, 'b') + "\n";
  ASSERT_TRUE(WriteFileAtomic(target, a, 0600));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::string first_bad;
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = ReadFile(target);
      // fetch_add returns the former count, so only the first bad read stores first_bad. Only this
      // thread writes it, and it is read after join.
      if (seen != a && seen != b && bad.fetch_add(1) == 0) first_bad = seen.substr(0, 64);
      reads.fetch_add(1);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int writes = 0;
  // The loop is bounded by both 400 rewrites and a 20-second deadline. It alternates b, a, b…,
  // starting with b, since a is already in place.
  for (; writes < 400 && std::chrono::steady_clock::now() < deadline; ++writes) {
    auto result = WriteFileAtomic(target, writes % 2 == 0 ? b : a, 0600);
    if (!result) {
      ADD_FAILURE() << result.error().message();
      break;
    }
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "first bad read starts with " << first_bad;
  // The minimum counts make sure that writes and reads really overlapped, so a clean result means
  // something.
  EXPECT_GE(writes, 50);
  EXPECT_GT(reads.load(), 50);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"authorized_keys"});
}

}  // namespace
}  // namespace ulvane::sys
