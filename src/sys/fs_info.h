// What the kernel says about the machine and its file systems: the host name and the capacity of
// the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ulvane::sys {

// The node name from uname(2).
[[nodiscard]] base::Result<std::string> Hostname();

// The raw statfs(2) numbers of the file system holding `path` (symbolic links followed). The
// byte counts are the caller's to compute: block_size is f_bsize, not the fragment size. A path
// holding a NUL byte fails with EINVAL before the kernel is asked: it would stop reading there.
struct FilesystemStats {
  int64_t block_size = 0;        // f_bsize
  int64_t total_blocks = 0;      // f_blocks
  int64_t available_blocks = 0;  // f_bavail: blocks an unprivileged user may still use
};
[[nodiscard]] base::Result<FilesystemStats> StatFilesystem(const std::string& path);

}  // namespace ulvane::sys
