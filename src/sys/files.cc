#include "sys/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ulvane::sys {

namespace {

base::Error LastError() {
  return base::Error::FromErrno(errno);
}

// The parent of a path as the text before its last element, trailing slashes disregarded; empty
// when there is none ("x", "/", "").
std::string_view ParentOf(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

}  // namespace

base::Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(LastError());
  return st;
}

base::Status MakeDirectories(const std::string& path, mode_t mode) {
  // Climb until something exists, then create downwards.
  std::vector<std::string> missing;
  std::string current = path;
  while (!current.empty()) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::FromErrno(ENOTDIR));
      break;
    }
    missing.push_back(current);
    // Any failure but ENOENT: let mkdir report it.
    if (errno != ENOENT) break;
    const std::string_view parent = ParentOf(current);
    if (parent == current) break;
    current = std::string(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // Made by someone else meanwhile, or "/" and the like that stat refused to look at.
    if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Fail(base::Error::FromErrno(err));
  }
  return {};
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return base::Fail(LastError());
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(LastError());
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

base::Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return base::Fail(LastError());
  return UniqueFd(fd);
}

base::Status ChangeMode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return base::Fail(LastError());
  return {};
}

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(LastError());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status Sync(int fd) {
  if (::fsync(fd) != 0) return base::Fail(LastError());
  return {};
}

base::Status Close(UniqueFd& fd) {
  // On Linux the descriptor is gone even when close reports an error; never retry it.
  if (fd.Close() != 0) return base::Fail(LastError());
  return {};
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(LastError());
  return {};
}

base::Status Unlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(LastError());
  return {};
}

base::Status SyncDirectory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(LastError());
  if (::fsync(fd.get()) != 0) return base::Fail(LastError());
  return Close(fd);
}

}  // namespace ulvane::sys
