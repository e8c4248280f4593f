// Plain file operations. Every failure is the errno of the failed call as a base::Error with no
// added context (the caller knows what it was doing and wraps it), so `err.IsErrno(ENOENT)` tells
// "does not exist" apart from every other failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/unique_fd.h"

namespace ulvane::sys {

// stat(2): the status of `path`, following symbolic links.
base::Result<struct stat> Stat(const std::string& path);

// Creates `path` and every missing parent, each new directory with `mode` (narrowed by the
// umask). Succeeds when `path` is already a directory, or a link to one; fails with ENOTDIR when
// it, or a parent, exists as something else.
base::Status MakeDirectories(const std::string& path, mode_t mode);

// The whole content of the file at `path`.
base::Result<std::string> ReadWholeFile(const std::string& path);

// Creates a new file for reading and writing with O_CREAT|O_EXCL|O_CLOEXEC; fails with EEXIST
// when the name exists in any form (a dangling link included).
base::Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode);

// fchmod(2): sets exactly `mode` on the open file, whatever the umask.
base::Status ChangeMode(int fd, mode_t mode);

// Writes all of `data`, repeating short writes and retrying EINTR.
base::Status WriteAll(int fd, std::string_view data);

// fsync(2): the file's data and metadata reach stable storage.
base::Status Sync(int fd);

// Closes the descriptor now and reports close(2)'s error; `fd` is empty afterwards either way.
base::Status Close(UniqueFd& fd);

// rename(2): replaces `to` atomically.
base::Status Rename(const std::string& from, const std::string& to);

// unlink(2).
base::Status Unlink(const std::string& path);

// Opens the directory read-only, fsyncs it and closes it, so that a rename in it is durable.
base::Status SyncDirectory(const std::string& path);

}  // namespace ulvane::sys
