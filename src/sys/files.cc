/*
 * Wraps Linux system calls for paths and for entries of open directories, turning each failure
 * into the errno of the failed call as a base::Error and repeating every call that fails with
 * EINTR through base::RetryInterrupted. Path-taking calls refuse a NUL byte first, the
 * descriptor-and-name calls (LinkStatAt, MakeDirectoryAt, MoveNoReplace) check IsOneEntry first,
 * and the thin wrappers at the end (OpenAt, StatAt, StatOpen, UnlinkAt, Read) check nothing.
 * MakeDirectories and MakeDirectoryAt share the private OpenDirectoryAt and TakeParentsOwner, and
 * ReadRegularFile builds on OpenRegularFile and Read. No state is kept between calls.
 */
#include "sys/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/interrupted.h"
#include "base/path.h"

namespace ulvane::sys {

namespace {

// SizeText prints a size in MiB only when it is a whole number of these.
constexpr size_t kMiB = size_t{1} << 20;

// Must run right after the failed call, before anything else can overwrite errno.
base::Error LastError() {
  return base::Error::FromErrno(errno);
}

base::Error NulInPath() {
  return base::Error::FromErrno(EINVAL);
}

// Descriptors that only stand for a directory to work relative to. O_PATH asks for search
// permission alone, as a path lookup does: a directory on the way may be closed to reading.
constexpr int kDirectoryPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens the entry `name` of the directory open at `dir_fd` as a directory, following a symbolic
// link only when `follow`.
UniqueFd OpenDirectoryAt(int dir_fd, const std::string& name, bool follow) {
  // On failure the handle is invalid and errno still holds openat's cause, which MakeDirectories
  // reads straight afterwards.
  return UniqueFd(base::RetryInterrupted([&] {
    return ::openat(dir_fd, name.c_str(), kDirectoryPathFlags | (follow ? 0 : O_NOFOLLOW));
  }));
}

// The status of the call's result: errno as the error when it failed.
base::Status Checked(int rc) {
  // The wrapped calls return 0 on success, so any other value is taken as failure.
  if (rc != 0) return base::Fail(LastError());
  return {};
}

// The elements of a path, without empty ones and ".".
std::vector<std::string> Elements(std::string_view path) {
  // Example: "/a//./b/" gives {"a", "b"}; ".." is kept, so that MakeDirectories can refuse it in
  // `below`.
  std::vector<std::string> elements;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (!element.empty() && element != ".") elements.emplace_back(element);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return elements;
}

std::string SizeText(size_t size) {
  // Example: 3145728 gives "3 MiB", 1000000 gives "1000000 bytes".
  if (size % kMiB == 0) return std::to_string(size / kMiB) + " MiB";
  return std::to_string(size) + " bytes";
}

// The rule the *At functions check before any system call, so that `name` cannot reach past the
// directory it is given.
bool IsOneEntry(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !base::ContainsNul(name);
}

// Gives the directory `made`, just created as `name` in `parent`, the owner and group of `parent`.
// On failure the new, still empty directory is removed again, so that the next attempt makes it
// anew instead of finding it in place with the wrong owner.
[[nodiscard]] base::Status TakeParentsOwner(const UniqueFd& parent, UniqueFd& made,
                                            const std::string& name, std::string_view shown) {
  // fchownat with AT_EMPTY_PATH acts on the new directory's own descriptor, not on its name, so a
  // name swapped meanwhile is not chowned.
  const base::Status owned = [&]() -> base::Status {
    auto st = StatOpen(parent.get());
    if (!st) return base::Fail(st.error());
    return Checked(base::RetryInterrupted(
        [&] { return ::fchownat(made.get(), "", st->st_uid, st->st_gid, AT_EMPTY_PATH); }));
  }();
  if (owned) return {};
  // The handle is closed before the directory is removed by name; a failed removal is ignored,
  // since the chown error is the one reported.
  made.reset();
  (void)UnlinkAt(parent.get(), name.c_str(), AT_REMOVEDIR);
  return base::Fail(base::Wrapf(owned.error(), "chown {}", shown));
}

}  // namespace

base::Result<struct stat> Stat(const std::string& path) {
  if (base::ContainsNul(path)) return base::Fail(NulInPath());
  struct stat st {};
  if (base::RetryInterrupted([&] { return ::stat(path.c_str(), &st); }) != 0) {
    return base::Fail(LastError());
  }
  return st;
}

base::Result<struct stat> LinkStat(const std::string& path) {
  if (base::ContainsNul(path)) return base::Fail(NulInPath());
  struct stat st {};
  if (base::RetryInterrupted([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    return base::Fail(LastError());
  }
  return st;
}

bool RunningAsRoot() {
  return ::geteuid() == 0;
}

base::Status MakeDirectories(const std::string& root, std::string_view below, mode_t mode,
                             bool owner_from_parent) {
  // Both parts are refused on a NUL byte, and `below` must be relative.
  if (base::ContainsNul(root) || base::ContainsNul(below) || below.starts_with('/')) {
    return base::Fail(base::Error::FromErrno(EINVAL));
  }
  const std::vector<std::string> root_elements = Elements(root);
  const std::vector<std::string> below_elements = Elements(below);
  // Only `below` is refused for ".."; elements of `root` are opened normally.
  for (const auto& element : below_elements) {
    if (element == "..") return base::Fail(base::Error::FromErrno(EINVAL));
  }

  const bool absolute = root.starts_with('/');
  // A relative root is resolved from the current working directory as it is now; every later step
  // goes through descriptors only.
  auto start = OpenAt(AT_FDCWD, absolute ? "/" : ".", kDirectoryPathFlags);
  if (!start) return base::Fail(start.error());
  UniqueFd dir = std::move(*start);
  // The path walked so far, for messages only: nothing is looked up through it.
  std::string shown = absolute ? "/" : "";
  // The root's elements come first, then those of `below`, walked as one chain.
  const size_t count = root_elements.size() + below_elements.size();
  for (size_t i = 0; i < count; ++i) {
    const bool in_root = i < root_elements.size();
    const std::string& name = in_root ? root_elements[i] : below_elements[i - root_elements.size()];
    // Example: root "/srv" with below "a/b" shows "/srv", then "/srv/a", then "/srv/a/b".
    if (!shown.empty() && !shown.ends_with('/')) shown.push_back('/');
    shown.append(name);

    // Links are followed only within `root`; an element of `below` that is a link fails with
    // ENOTDIR or ELOOP.
    UniqueFd next = OpenDirectoryAt(dir.get(), name, in_root);
    if (!next.valid()) {
      // Only a missing name is created; ENOTDIR, ELOOP or EACCES end the walk.
      if (errno != ENOENT) return base::Fail(LastError());
      bool made = true;
      int mkdir_error = 0;
      // mkdirat narrows `mode` by the umask.
      if (base::RetryInterrupted([&] { return ::mkdirat(dir.get(), name.c_str(), mode); }) != 0) {
        mkdir_error = errno;
        if (mkdir_error != EEXIST) return base::Fail(base::Error::FromErrno(mkdir_error));
        made = false;  // made by someone else meanwhile, or a dangling link in the way
      }
      // Reopened as in the first attempt, so a directory made by someone else is used only when it
      // is a real directory.
      next = OpenDirectoryAt(dir.get(), name, in_root);
      if (!next.valid()) {
        // Still "does not exist" after mkdir found the name taken: a dangling link.
        return base::Fail(base::Error::FromErrno(errno == ENOENT && !made ? mkdir_error : errno));
      }
      // Only directories made by this call are chowned; ones found in place keep their owner.
      if (made && owner_from_parent) {
        if (auto owned = TakeParentsOwner(dir, next, name, shown); !owned) return owned;
      }
    }
    // Moving `next` in closes the previous handle, so at most two descriptors are open at a time.
    dir = std::move(next);
  }
  return {};
}

namespace {

// A plain message with no errno, so IsErrno never matches it.
base::Error TooLarge(size_t max_size) {
  return base::Error("larger than " + SizeText(max_size));
}

}  // namespace

base::Result<UniqueFd> OpenRegularFile(const std::string& path, size_t max_size, size_t* size) {
  if (base::ContainsNul(path)) return base::Fail(NulInPath());
  // No O_NOFOLLOW: symbolic links are followed; O_CLOEXEC is added by OpenAt.
  auto fd = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  auto st = StatOpen(fd->get());
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail(base::Error("not a regular file"));
  // The size is checked as unsigned after refusing a negative st_size.
  if (st->st_size < 0 || static_cast<uint64_t>(st->st_size) > max_size) {
    return base::Fail(TooLarge(max_size));
  }
  // The size at the open; the file may change afterwards.
  if (size != nullptr) *size = static_cast<size_t>(st->st_size);
  return fd;
}

base::Result<std::string> ReadRegularFile(const std::string& path, size_t max_size) {
  size_t size = 0;
  auto fd = OpenRegularFile(path, max_size, &size);
  if (!fd) return base::Fail(fd.error());
  const base::Error too_large = TooLarge(max_size);
  std::string data;
  // Only a hint: the read loop, not this size, decides how much is taken.
  data.reserve(size);
  char buffer[65536];
  for (;;) {
    // One byte more than allowed tells a file that grew past the limit from one that ends there.
    const size_t room = max_size - data.size() + 1;
    auto n = Read(fd->get(), buffer, std::min(sizeof buffer, room));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    data.append(buffer, *n);
    if (data.size() > max_size) return base::Fail(too_large);
  }
  return data;
}

base::Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode) {
  if (base::ContainsNul(path)) return base::Fail(NulInPath());
  // The mode given here is narrowed by the umask; callers needing an exact mode call ChangeMode
  // afterwards.
  const int fd = base::RetryInterrupted(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode); });
  if (fd < 0) return base::Fail(LastError());
  return UniqueFd(fd);
}

base::Status ChangeMode(int fd, mode_t mode) {
  return Checked(base::RetryInterrupted([&] { return ::fchmod(fd, mode); }));
}

base::Status ChangeOwner(int fd, uid_t uid, gid_t gid) {
  return Checked(base::RetryInterrupted([&] { return ::fchown(fd, uid, gid); }));
}

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A short write leaves the rest of `data`, which the loop writes next.
    const ssize_t n = base::RetryInterrupted([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return base::Fail(LastError());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status SyncFile(int fd) {
  return Checked(base::RetryInterrupted([&] { return ::fsync(fd); }));
}

base::Status Close(UniqueFd& fd) {
  // On Linux the descriptor is gone even when close reports an error; never retry it.
  if (fd.Close() != 0) return base::Fail(LastError());
  return {};
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (base::ContainsNul(from) || base::ContainsNul(to)) return base::Fail(NulInPath());
  // rename(2) replaces an existing `to` in one step, which WriteFileAtomic relies on.
  return Checked(base::RetryInterrupted([&] { return ::rename(from.c_str(), to.c_str()); }));
}

base::Status Unlink(const std::string& path) {
  if (base::ContainsNul(path)) return base::Fail(NulInPath());
  return Checked(base::RetryInterrupted([&] { return ::unlink(path.c_str()); }));
}

base::Status SyncDirectory(const std::string& path) {
  if (base::ContainsNul(path)) return base::Fail(NulInPath());
  // A real read-only open, not an O_PATH handle, since fsync needs a descriptor that allows I/O;
  // on a failed sync the UniqueFd closes it.
  auto fd = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  if (auto synced = SyncFile(fd->get()); !synced) return synced;
  return Close(*fd);
}

}  // namespace ulvane::sys

namespace ulvane::sys {

base::Result<struct stat> LinkStatAt(const UniqueFd& dir, const std::string& name) {
  // AT_SYMLINK_NOFOLLOW: a link is described as the link itself.
  if (!IsOneEntry(name)) return base::Fail(base::Error::FromErrno(EINVAL));
  return StatAt(dir.get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
}

base::Result<UniqueFd> MakeDirectoryAt(const UniqueFd& dir, const std::string& name, mode_t mode,
                                       bool owner_from_parent, std::string_view shown) {
  if (!IsOneEntry(name)) return base::Fail(base::Error::FromErrno(EINVAL));
  bool made = true;
  // EEXIST is accepted here; whether the entry is really a directory is settled by the no-follow
  // open below.
  if (base::RetryInterrupted([&] { return ::mkdirat(dir.get(), name.c_str(), mode); }) != 0) {
    if (errno != EEXIST) return base::Fail(LastError());
    made = false;
  }
  // A link or a non-directory in place fails here with ENOTDIR or ELOOP.
  UniqueFd opened = OpenDirectoryAt(dir.get(), name, /*follow=*/false);
  if (!opened.valid()) return base::Fail(LastError());
  if (made && owner_from_parent) {
    if (auto owned = TakeParentsOwner(dir, opened, name, shown); !owned) {
      return base::Fail(owned.error());
    }
  }
  return opened;
}

base::Status MoveNoReplace(const UniqueFd& from_dir, const std::string& from,
                           const UniqueFd& to_dir, const std::string& to) {
  if (!IsOneEntry(from) || !IsOneEntry(to)) return base::Fail(base::Error::FromErrno(EINVAL));
  // RENAME_NOREPLACE makes the existence check and the move one step in the kernel.
  if (base::RetryInterrupted([&] {
        return ::renameat2(from_dir.get(), from.c_str(), to_dir.get(), to.c_str(),
                           RENAME_NOREPLACE);
      }) == 0) {
    return {};
  }
  // Any error but EINVAL is final; EINVAL may also come from a move the plain renameat refuses
  // itself, such as a directory into its own subtree.
  if (errno != EINVAL) return base::Fail(LastError());
  auto existing = StatAt(to_dir.get(), to.c_str(), AT_SYMLINK_NOFOLLOW);
  // Any entry of that name, a dangling link included, counts as existing.
  if (existing) return base::Fail(base::Error::FromErrno(EEXIST));
  if (!existing.error().IsErrno(ENOENT)) return base::Fail(existing.error());
  return Checked(base::RetryInterrupted(
      [&] { return ::renameat(from_dir.get(), from.c_str(), to_dir.get(), to.c_str()); }));
}

}  // namespace ulvane::sys

namespace ulvane::sys {

base::Result<UniqueFd> OpenAt(int dir_fd, const char* name, int flags) {
  // O_CLOEXEC is always added, so descriptors never reach a program started by exec.
  const int fd = base::RetryInterrupted([&] { return ::openat(dir_fd, name, flags | O_CLOEXEC); });
  if (fd < 0) return base::Fail(LastError());
  return UniqueFd(fd);
}

base::Result<struct stat> StatAt(int dir_fd, const char* name, int flags) {
  // `st` is read only after fstatat succeeded and filled it.
  struct stat st;
  if (base::RetryInterrupted([&] { return ::fstatat(dir_fd, name, &st, flags); }) != 0) {
    return base::Fail(LastError());
  }
  return st;
}

base::Result<struct stat> StatOpen(int fd) {
  struct stat st;
  if (base::RetryInterrupted([&] { return ::fstat(fd, &st); }) != 0) {
    return base::Fail(LastError());
  }
  return st;
}

base::Status UnlinkAt(int dir_fd, const char* name, int flags) {
  return Checked(base::RetryInterrupted([&] { return ::unlinkat(dir_fd, name, flags); }));
}

base::Result<size_t> ReadDirectoryRecords(int fd, char* buffer, size_t size) {
  // The raw directory records, unsorted and including "." and ".."; the caller parses them.
  const ssize_t n = base::RetryInterrupted([&] { return ::getdents64(fd, buffer, size); });
  if (n < 0) return base::Fail(LastError());
  return static_cast<size_t>(n);
}

base::Result<size_t> Read(int fd, char* buffer, size_t size) {
  // A short read is returned as is; the caller loops until 0.
  const ssize_t n = base::RetryInterrupted([&] { return ::read(fd, buffer, size); });
  if (n < 0) return base::Fail(LastError());
  return static_cast<size_t>(n);
}

}  // namespace ulvane::sys
