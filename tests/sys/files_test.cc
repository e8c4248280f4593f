#include "sys/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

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
    ASSERT_TRUE(MakeDirectories(path, "", 0700));
  }
  for (const std::string& p : {dir / "a", dir / "a/b", path}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // Already there, also through a link and with trailing or doubled slashes.
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(MakeDirectories(path, "", 0700));
  EXPECT_TRUE(MakeDirectories(dir / "link", "", 0700));
  EXPECT_TRUE(MakeDirectories(dir / "a//b/c/", "", 0700));
  EXPECT_TRUE(MakeDirectories(dir / "a//x//y/", "", 0700));
  EXPECT_TRUE(Stat(dir / "a/x/y"));
  {
    UmaskGuard guard(077);
    ASSERT_TRUE(MakeDirectories(dir / "narrowed", "", 0755));
    EXPECT_EQ(Stat(dir / "narrowed")->st_mode & 07777, 0700u);
  }
}

TEST(MakeDirectoriesTest, SomethingElseInTheWay) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  for (const std::string& path : {dir / "file", dir / "file/below", dir / "file/below/deeper"}) {
    auto result = MakeDirectories(path, "", 0700);
    ASSERT_FALSE(result) << path;
    EXPECT_TRUE(result.error().IsErrno(ENOTDIR)) << path << ": " << result.error().message();
  }
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  auto through_dangling = MakeDirectories(dir / "dangling/x", "", 0700);
  ASSERT_FALSE(through_dangling);
  EXPECT_TRUE(through_dangling.error().IsErrno(EEXIST)) << through_dangling.error().message();
  EXPECT_FALSE(Stat(dir / "nowhere"));
}

// Like a path lookup, the walk needs search permission only: a directory on the way that others
// may pass through but not list is no obstacle.
TEST(MakeDirectoriesTest, PassesThroughDirectoriesClosedToReading) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: to pass as nobody through a directory that only root may list";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string open = dir / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const auto child = testing::RunInChild([&]() -> std::string {
    if (!testing::DropToNobody()) return "cannot drop root";
    auto result = MakeDirectories(open + "/root", "a/b", 0700);
    return result ? "created" : result.error().message();
  });
  EXPECT_EQ(child.output, "created");
  EXPECT_TRUE(Stat(open + "/root/a/b"));
}

TEST(MakeDirectoriesTest, PermissionDeniedAsUnprivilegedUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: to create as nobody below a directory of root's";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto child = testing::RunInChild([&]() -> std::string {
    if (!testing::DropToNobody()) return "cannot drop root";
    auto result = MakeDirectories(dir / "a/b", "", 0700);
    return result ? "created" : result.error().message();
  });
  EXPECT_EQ(child.output, "permission denied");
  EXPECT_FALSE(Stat(dir / "a"));
}

TEST(ReadRegularFileTest, Contents) {
  TempDir dir;
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteFile(dir / "big", big);
  WriteFile(dir / "empty", "");
  ASSERT_EQ(::symlink((dir / "big").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(ReadRegularFile(dir / "big", big.size()).value_or(""), big);
  EXPECT_EQ(ReadRegularFile(dir / "link", big.size()).value_or(""), big);
  EXPECT_EQ(ReadRegularFile(dir / "empty", 0).value_or("x"), "");
  EXPECT_TRUE(ReadRegularFile(dir / "missing", 10).error().IsErrno(ENOENT));
}

// Only a regular file within the limit is read. A FIFO must not block the caller (with no writer
// a blocking open never returns), and a device that never ends must not be read until memory
// runs out. The child process bounds the time a wrong implementation could hang.
TEST(ReadRegularFileTest, EverythingElseIsRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "link-to-zero").c_str()), 0);
  WriteFile(dir / "eleven", "0123456789x");
  WriteFile(dir / "sparse", "");
  ASSERT_EQ(::truncate((dir / "sparse").c_str(), (1 << 20) + 1), 0);
  struct Case {
    std::string path;
    size_t max_size;
    std::string want;
  } cases[] = {
      {dir / "fifo", 1 << 20, "not a regular file"},
      {"/dev/zero", 1 << 20, "not a regular file"},
      {dir / "link-to-zero", 1 << 20, "not a regular file"},
      {dir / "directory", 1 << 20, "not a regular file"},
      {dir / "eleven", 10, "larger than 10 bytes"},
      {dir / "sparse", 1 << 20, "larger than 1 MiB"},
      // Says it is empty, yet is not: reading stops past the limit too.
      {"/proc/self/status", 10, "larger than 10 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto child = testing::RunInChild([&]() -> std::string {
      ::alarm(10);
      auto result = ReadRegularFile(c.path, c.max_size);
      return result ? "read " + std::to_string(result->size()) + " bytes"
                    : result.error().message();
    });
    EXPECT_TRUE(child.exited) << "killed by signal " << child.signal;
    EXPECT_EQ(child.output, c.want);
  }
  EXPECT_EQ(ReadRegularFile(dir / "eleven", 11).value_or(""), "0123456789x");
}

// Below the root nothing is looked up through a symbolic link, not even one to a directory: a
// link placed there cannot lead the creation outside. The root and its parents follow links.
TEST(MakeDirectoriesTest, LinksBelowTheRootAreNeverFollowed) {
  TempDir dir;
  const std::string outside = dir / "outside";
  const std::string real_root = dir / "real-root";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(real_root.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real_root.c_str(), (dir / "root").c_str()), 0);
  const std::string root = dir / "root";
  ASSERT_EQ(::symlink(outside.c_str(), (real_root + "/nested").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (real_root + "/dangling").c_str()), 0);
  WriteFile(real_root + "/file", "x");

  for (const char* below : {"nested", "nested/x", "nested/x/y", "dangling/x", "file/x"}) {
    auto result = MakeDirectories(root, below, 0700);
    ASSERT_FALSE(result) << below;
    EXPECT_TRUE(result.error().IsErrno(ENOTDIR)) << below << ": " << result.error().message();
  }
  EXPECT_TRUE(testing::Names(outside).empty());
  EXPECT_FALSE(Stat(dir / "nowhere"));

  ASSERT_TRUE(MakeDirectories(root, "a//b/./c/", 0700));
  EXPECT_TRUE(S_ISDIR(LinkStat(real_root + "/a/b/c")->st_mode));
  // The root is created with its parents when missing.
  ASSERT_TRUE(MakeDirectories(dir / "new/root", "x", 0700));
  EXPECT_TRUE(S_ISDIR(LinkStat(dir / "new/root/x")->st_mode));

  for (const char* below : {"/abs", "../escape", "a/../../escape"}) {
    auto result = MakeDirectories(root, below, 0700);
    ASSERT_FALSE(result) << below;
    EXPECT_TRUE(result.error().IsErrno(EINVAL)) << below;
  }
  EXPECT_FALSE(Stat(dir / "escape"));
}

// New directories take the owner and group of the directory they are made in, whether below the
// root or on the way to it; directories found in place keep theirs.
TEST(MakeDirectoriesTest, OwnerFromParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to give directories to another user";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  const std::string top = dir / "top";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(::chown(top.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::mkdir((top + "/roots").c_str(), 0755), 0);  // root's, found in place
  ASSERT_TRUE(MakeDirectories(top + "/roots/new", "a/b", 0700, true));
  ASSERT_TRUE(MakeDirectories(top + "/made", "a", 0700, true));
  ASSERT_TRUE(MakeDirectories(top + "/plain", "a", 0700, false));
  struct Case {
    std::string path;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {top + "/roots", 0, 0},
      {top + "/roots/new", 0, 0},
      {top + "/roots/new/a", 0, 0},
      {top + "/roots/new/a/b", 0, 0},
      {top + "/made", nobody->pw_uid, nobody->pw_gid},
      {top + "/made/a", nobody->pw_uid, nobody->pw_gid},
      {top + "/plain", 0, 0},
      {top + "/plain/a", 0, 0},
  };
  for (const auto& c : cases) {
    const auto st = LinkStat(c.path);
    ASSERT_TRUE(st) << c.path;
    EXPECT_EQ(st->st_uid, c.uid) << c.path;
    EXPECT_EQ(st->st_gid, c.gid) << c.path;
  }
}

// A user who may create but not give away: the new directory goes again, so that the next call
// does not find it in place with the wrong owner.
TEST(MakeDirectoriesTest, OwnerFromParentFailureRemovesTheNewDirectory) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: to be refused as nobody the giving away of a directory";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // root's, writable by anyone
  const auto child = testing::RunInChild([&]() -> std::string {
    if (!testing::DropToNobody()) return "cannot drop root";
    auto result = MakeDirectories(dir.path(), "repo", 0700, true);
    return result ? "created"
                  : result.error().message() + (result.error().IsErrno(EPERM) ? " [EPERM]" : "");
  });
  EXPECT_EQ(child.output, "chown " + dir.path() + "/repo: operation not permitted [EPERM]");
  EXPECT_TRUE(testing::Names(dir.path()).empty());
}

template <class T>
base::Status StatusOf(base::Result<T> result) {
  if (!result) return base::Fail(result.error());
  return {};
}

// A path is text up to its first NUL for the kernel: "victim\0-not-really" would be "victim".
// Every function refuses such text before any system call, so "victim" is neither found,
// created, replaced nor removed.
TEST(FilesTest, NulBytesAreRefused) {
  TempDir dir;
  const std::string victim = dir / "victim";
  WriteFile(victim, "keep");
  const std::string with_nul = victim + std::string("\0-not-really", 13);
  const std::string new_with_nul = dir / std::string("new\0x", 5);
  struct Case {
    std::string name;
    std::function<base::Status()> call;
  } cases[] = {
      {"Stat", [&] { return StatusOf(Stat(with_nul)); }},
      {"LinkStat", [&] { return StatusOf(LinkStat(with_nul)); }},
      {"ReadRegularFile", [&] { return StatusOf(ReadRegularFile(with_nul, 100)); }},
      {"MakeDirectories root", [&] { return MakeDirectories(new_with_nul, "", 0700); }},
      {"MakeDirectories below",
       [&] { return MakeDirectories(dir.path(), std::string("new\0x", 5), 0700); }},
      {"CreateExclusive", [&] { return StatusOf(CreateExclusive(new_with_nul, 0600)); }},
      {"Rename from", [&] { return Rename(with_nul, dir / "moved"); }},
      {"Rename to",
       [&] {
         WriteFile(dir / "other", "other");
         return Rename(dir / "other", with_nul);
       }},
      {"Unlink", [&] { return Unlink(with_nul); }},
      {"SyncDirectory", [&] { return SyncDirectory(dir.path() + std::string("\0x", 2)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Status result = c.call();
    EXPECT_TRUE(!result && result.error().IsErrno(EINVAL))
        << (result ? "succeeded" : result.error().message());
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_FALSE(Stat(dir / "new"));
    EXPECT_FALSE(Stat(dir / "moved"));
  }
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
  ASSERT_TRUE(SyncFile(created->get()));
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

std::atomic<int> g_interruptions{0};

extern "C" void CountInterruption(int) {
  g_interruptions.fetch_add(1);
}

// Whether thread `tid` of this process sleeps in the kernel (state S: a blocking call).
bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}

// A handler installed without SA_RESTART makes a call blocked in the kernel fail with EINTR
// although nothing went wrong. Each case blocks on a pipe; another thread interrupts it with a
// signal three times while it sleeps there, then lets it finish. The caller must see the call's
// real result, not the interruption. In a child, so that the handler stays out of this process.
TEST(InterruptedCallTest, BlockedCallsGoOnAfterASignal) {
  struct Case {
    std::string name;
    // Makes the blocking call on the pipe; returns what it got, or its error.
    std::function<std::string(int read_end, int write_end)> blocked;
    // Ends the block from the other thread.
    std::function<void(int read_end, int write_end)> release;
  };
  const Case cases[] = {
      {"Read on an empty pipe",
       [](int read_end, int) -> std::string {
         char buffer[16];
         auto n = Read(read_end, buffer, sizeof buffer);
         return n ? std::string(buffer, *n) : n.error().message();
       },
       [](int, int write_end) { (void)!::write(write_end, "data", 4); }},
      {"WriteAll into a full pipe",
       [](int read_end, int write_end) -> std::string {
         // Fill it without blocking first; the write that follows must wait for room.
         ::fcntl(write_end, F_SETFL, O_NONBLOCK);
         size_t filled = 0;
         while (::write(write_end, "x", 1) == 1) ++filled;
         ::fcntl(write_end, F_SETFL, 0);
         auto written = WriteAll(write_end, "data");
         if (!written) return written.error().message();
         // What the other thread left in the pipe ends with the four bytes.
         ::fcntl(read_end, F_SETFL, O_NONBLOCK);
         std::string drained;
         char buffer[8192];
         for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;)
           drained.append(buffer, n);
         if (filled == 0 || drained.size() < 4) return "nothing written";
         return drained.substr(drained.size() - 4);
       },
       [](int read_end, int) {
         // Makes room for the four bytes: the pipe wakes a writer once a page is free.
         char buffer[8192];
         (void)!::read(read_end, buffer, sizeof buffer);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child = testing::RunInChild([&]() -> std::string {
      struct sigaction action {};
      action.sa_handler = CountInterruption;
      sigemptyset(&action.sa_mask);
      action.sa_flags = 0;  // no SA_RESTART
      if (::sigaction(SIGUSR1, &action, nullptr) != 0) return "sigaction failed";
      int fds[2];
      if (::pipe(fds) != 0) return "pipe failed";
      const pid_t tid = ::gettid();
      std::atomic<bool> done{false};
      std::string late;
      std::thread interrupter([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 0; i < 3; ++i) {
          while (!done && !Sleeping(tid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (done) {
            late = " (the call ended before interruption " + std::to_string(i + 1) + ")";
            return;
          }
          const int before = g_interruptions.load();
          ::tgkill(::getpid(), tid, SIGUSR1);
          while (g_interruptions.load() == before) std::this_thread::yield();
        }
        c.release(fds[0], fds[1]);
      });
      std::string got = c.blocked(fds[0], fds[1]);
      done = true;
      interrupter.join();
      return got + late + " after " + std::to_string(g_interruptions.load()) + " signals";
    });
    EXPECT_TRUE(child.exited) << child.signal;
    EXPECT_EQ(child.output, "data after 3 signals");
  }
}

}  // namespace
}  // namespace ulvane::sys
