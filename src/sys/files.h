// Plain file operations. Every failure is the errno of the failed call as a base::Error with no
// added context (the caller knows what it was doing and wraps it), so `err.IsErrno(ENOENT)` tells
// "does not exist" apart from every other failure. The exceptions are named where they occur.
//
// A path holding a NUL byte is refused with EINVAL before any system call: the kernel would read
// it only up to the NUL and act on another file than the text names.
//
// Every call a signal can interrupt is made again when it fails with EINTR
// (base::RetryInterrupted), here and in the rest of sys: no caller sees EINTR. The one other way
// is sys::WaitOrCancel's, which waits on with the time left to its deadline.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/unique_fd.h"

namespace ulvane::sys {

// stat(2): the status of `path`, following symbolic links.
[[nodiscard]] base::Result<struct stat> Stat(const std::string& path);

// lstat(2): the status of `path` itself, a symbolic link not followed.
[[nodiscard]] base::Result<struct stat> LinkStat(const std::string& path);

// Whether the process runs with the effective user id 0.
bool RunningAsRoot();

// Creates the directory `root`/`below` and every missing directory on the way, each new one with
// `mode` (narrowed by the umask). `root` and the directories leading to it are resolved normally,
// symbolic links followed. Each element of `below` (a relative path without "..") is opened
// relative to the descriptor of its parent and never through a symbolic link: a link there, even
// one to a directory, fails with ENOTDIR (or ELOOP) instead of leading the creation elsewhere. A
// directory made by someone else meanwhile is used as found when it is a real directory. As for a
// path lookup, passing through a directory takes search permission only.
//
// Succeeds when the whole path exists as directories; fails with ENOTDIR when an element exists
// as something else, with EEXIST when a dangling link stands in `root`'s way, and with EINVAL
// for a `below` that is absolute or climbs with "..".
//
// With `owner_from_parent`, every directory this call creates is given the owner and group of
// the directory it was made in (fchownat on the new directory's descriptor, which needs
// privileges). A failure there is "chown <path>: <errno text>" with the errno in the chain, and
// the new, still empty directory is removed again, so that the next call tries anew.
[[nodiscard]] base::Status MakeDirectories(const std::string& root, std::string_view below,
                                           mode_t mode, bool owner_from_parent = false);

// The whole content of the regular file at `path` (symbolic links followed), when it holds at
// most `max_size` bytes. The file is opened with O_NONBLOCK and O_NOCTTY, so that a FIFO or a
// device in its place neither blocks nor becomes the controlling terminal, and is read only when
// it is a regular file; reading stops past `max_size` bytes even when the file grows meanwhile.
// Besides errno errors it fails with "not a regular file" and "larger than <max_size>" (in MiB
// when a whole number of them, otherwise in bytes); these carry no errno.
[[nodiscard]] base::Result<std::string> ReadRegularFile(const std::string& path, size_t max_size);

// Opens the file at `path` for reading as ReadRegularFile does, with the same checks and errors,
// for a caller that reads it piece by piece (Read) and stops early. The limit is checked against
// the size at the open only, which `size` (when not null) receives: a caller that must not read
// more stops itself.
[[nodiscard]] base::Result<UniqueFd> OpenRegularFile(const std::string& path, size_t max_size,
                                                     size_t* size = nullptr);

// Creates a new file for reading and writing with O_CREAT|O_EXCL|O_CLOEXEC; fails with EEXIST
// when the name exists in any form (a dangling link included).
[[nodiscard]] base::Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode);

// fchmod(2): sets exactly `mode` on the open file, whatever the umask.
[[nodiscard]] base::Status ChangeMode(int fd, mode_t mode);

// fchown(2): gives the open file the owner `uid` and the group `gid`. For a regular file this
// clears the set-user-ID and set-group-ID bits: set the mode afterwards.
[[nodiscard]] base::Status ChangeOwner(int fd, uid_t uid, gid_t gid);

// Writes all of `data`, repeating short writes and retrying EINTR.
[[nodiscard]] base::Status WriteAll(int fd, std::string_view data);

// fsync(2): the file's data and metadata reach stable storage.
[[nodiscard]] base::Status SyncFile(int fd);

// Closes the descriptor now and reports close(2)'s error; `fd` is empty afterwards either way.
[[nodiscard]] base::Status Close(UniqueFd& fd);

// rename(2): replaces `to` atomically.
[[nodiscard]] base::Status Rename(const std::string& from, const std::string& to);

// unlink(2).
[[nodiscard]] base::Status Unlink(const std::string& path);

// Opens the directory read-only, fsyncs it and closes it, so that a rename in it is durable.
[[nodiscard]] base::Status SyncDirectory(const std::string& path);

// The functions below work on entries of a directory open at `dir` (any descriptor of a
// directory, O_PATH handles from sys::OpenDirectory included). `name` must be one entry: "", ".",
// ".." and names holding a "/" or a NUL byte fail with EINVAL before any system call.

// fstatat(2) of the entry itself, a symbolic link not followed.
[[nodiscard]] base::Result<struct stat> LinkStatAt(const UniqueFd& dir, const std::string& name);

// A handle (O_PATH) on the directory `name` of `dir`, made with `mode` (narrowed by the umask)
// when there is no entry of that name. A symbolic link there is never followed: it fails with
// ENOTDIR or ELOOP, as does any other entry that is not a directory. With `owner_from_parent`, a
// directory this call makes gets the owner and group of `dir`; failing that, it is removed
// again and the error is "chown <shown>: <errno text>".
[[nodiscard]] base::Result<UniqueFd> MakeDirectoryAt(const UniqueFd& dir, const std::string& name,
                                                     mode_t mode, bool owner_from_parent,
                                                     std::string_view shown);

// Moves the entry `from` of `from_dir` to the name `to` in `to_dir` (renameat2(2) with
// RENAME_NOREPLACE), whatever the entry is: a symbolic link is moved as the link. Fails with
// EEXIST when `to` exists in any form, and with EXDEV across file systems. Where the file system
// lacks RENAME_NOREPLACE (EINVAL), the absence of `to` is checked first and a plain renameat
// follows: only an entry made in the moment between the two could then be replaced.
[[nodiscard]] base::Status MoveNoReplace(const UniqueFd& from_dir, const std::string& from,
                                         const UniqueFd& to_dir, const std::string& to);

// The calls below take a descriptor and a name as the kernel does, for names that come from a
// directory listing or are constants ("." and ".."): they check nothing before the call. A
// descriptor they return has O_CLOEXEC.

// openat(2) with `flags` | O_CLOEXEC.
[[nodiscard]] base::Result<UniqueFd> OpenAt(int dir_fd, const char* name, int flags);

// fstatat(2) with `flags` (AT_SYMLINK_NOFOLLOW not to follow a link).
[[nodiscard]] base::Result<struct stat> StatAt(int dir_fd, const char* name, int flags);

// fstat(2) of an open descriptor, O_PATH ones included.
[[nodiscard]] base::Result<struct stat> StatOpen(int fd);

// unlinkat(2); AT_REMOVEDIR in `flags` removes an empty directory.
[[nodiscard]] base::Status UnlinkAt(int dir_fd, const char* name, int flags);

// getdents64(2): the next records of the directory open at `fd` into `buffer`, their length in
// bytes; 0 at the end of the directory.
[[nodiscard]] base::Result<size_t> ReadDirectoryRecords(int fd, char* buffer, size_t size);

// read(2): up to `size` bytes into `buffer`, the number read; 0 at the end of the file.
[[nodiscard]] base::Result<size_t> Read(int fd, char* buffer, size_t size);

}  // namespace ulvane::sys
