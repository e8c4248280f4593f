/*
 * Asks the kernel for the host's node name and for the block counts of the file system holding a
 * path, and turns each failed call into an error built from errno.
 */
#include "sys/fs_info.h"

#include <errno.h>
#include <sys/statfs.h>
#include <sys/utsname.h>

#include "base/interrupted.h"
#include "base/path.h"
#include "base/quote.h"

namespace ulvane::sys {

base::Result<std::string> Hostname() {
  struct utsname names {};
  if (::uname(&names) != 0) return base::Fail(base::Error::FromErrno(errno, "uname"));
  // The string is copied from nodename up to its terminating NUL.
  return std::string(names.nodename);
}

base::Result<FilesystemStats> StatFilesystem(const std::string& path) {
  // c_str() would pass the kernel only the bytes before a NUL, so it would look up a different
  // path.
  if (base::ContainsNul(path)) {
    return base::Fail(base::Error::FromErrno(EINVAL, fmt::format("statfs {}", base::Quote(path))));
  }
  struct statfs info {};
  if (base::RetryInterrupted([&] { return ::statfs(path.c_str(), &info); }) != 0)
    return base::Fail(base::Error::FromErrno(errno, fmt::format("statfs {}", path)));
  return FilesystemStats{
      .block_size = static_cast<int64_t>(info.f_bsize),
      .total_blocks = static_cast<int64_t>(info.f_blocks),
      .available_blocks = static_cast<int64_t>(info.f_bavail),
  };
}

}  // namespace ulvane::sys
