#include "sys/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/quote.h"
#include "sys/unique_fd.h"

namespace ulvane::sys {

namespace {

// Directory descriptors kept open along the current branch. Deeper ancestors are closed and
// reopened through ".." on the way back up, checked against the device and inode they had.
constexpr size_t kMaxOpenDirectories = 32;

constexpr int kOpenDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// Names in the directory open at `fd`, without "." and "..", in byte order so that a removal
// always goes the same way. The listing is taken whole before anything is removed, so removing
// entries cannot disturb the reading.
[[nodiscard]] base::Result<std::vector<std::string>> ListNames(int fd) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Fail(base::Error::FromErrno(errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup);
    return base::Fail(base::Error::FromErrno(err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return base::Fail(base::Error::FromErrno(err));
  std::sort(names.begin(), names.end());
  return names;
}

class TreeRemover {
 public:
  TreeRemover(int parent_fd, std::string path) : parent_fd_(parent_fd), path_(std::move(path)) {}

  // Removes the entry `name` of the directory at parent_fd_, which the caller found to be a
  // directory.
  [[nodiscard]] base::Status Run(const std::string& name) {
    EnterDirectory(parent_fd_, name);
    while (!frames_.empty() && !aborted_) {
      Frame& top = frames_.back();
      if (top.next < top.names.size()) {
        const std::string name = std::move(top.names[top.next++]);
        RemoveEntry(top.fd.get(), name);
      } else {
        LeaveDirectory();
      }
    }
    if (first_error_) return base::Fail(*first_error_);
    return {};
  }

 private:
  struct Frame {
    std::string name;  // in the parent directory
    UniqueFd fd;       // closed for ancestors more than kMaxOpenDirectories up
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> names;
    size_t next = 0;
  };

  // The path of `name` inside the innermost directory, for messages only: nothing is ever
  // looked up through it.
  std::string CurrentPath() const {
    std::string path = path_;
    for (size_t i = 1; i < frames_.size(); ++i) path.append("/").append(frames_[i].name);
    return path;
  }
  std::string PathOf(std::string_view name) const {
    if (frames_.empty()) return path_;
    return CurrentPath().append("/").append(name);
  }

  void Record(int err, std::string_view operation, const std::string& path) {
    if (!first_error_)
      first_error_ = base::Wrapf(base::Error::FromErrno(err), "{} {}", operation, path);
  }

  void RemoveEntry(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) Record(errno, "stat", PathOf(name));
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        Record(errno, "remove", PathOf(name));
      }
      return;
    }
    EnterDirectory(dir_fd, name);
  }

  void EnterDirectory(int dir_fd, const std::string& name) {
    UniqueFd fd(::openat(dir_fd, name.c_str(), kOpenDirectoryFlags));
    if (!fd.valid()) {
      const int err = errno;
      if (err == ENOENT) return;
      if (err == ELOOP || err == ENOTDIR) {
        // Replaced by a link or a file since it was looked at: remove that, never follow it.
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
          Record(errno, "remove", PathOf(name));
        }
        return;
      }
      // Unreadable but perhaps empty: removing it may still work.
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        Record(err, "open", PathOf(name));
      }
      return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      Record(errno, "stat", PathOf(name));
      return;
    }
    auto names = ListNames(fd.get());
    if (!names) {
      Record(names.error().errno_code(), "read directory", PathOf(name));
      names.emplace();
    }
    frames_.push_back(Frame{name, std::move(fd), st.st_dev, st.st_ino, std::move(*names), 0});
    if (frames_.size() > kMaxOpenDirectories) {
      frames_[frames_.size() - 1 - kMaxOpenDirectories].fd.reset();
    }
  }

  // Removes the innermost directory, whose entries have all been handled, from its parent.
  void LeaveDirectory() {
    const size_t depth = frames_.size();
    int parent_fd = parent_fd_;
    if (depth > 1) {
      Frame& parent = frames_[depth - 2];
      if (!parent.fd.valid() && !Reopen(parent, frames_.back().fd.get())) {
        aborted_ = true;
        return;
      }
      parent_fd = parent.fd.get();
    }
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    done.fd.reset();
    if (::unlinkat(parent_fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      Record(errno, "remove", PathOf(done.name));
    }
  }

  // Reopens `parent` as ".." of the open directory `child_fd`; false when that is no longer the
  // directory it was (the child was moved away meanwhile), in which case going on could remove
  // entries of a directory outside the tree.
  bool Reopen(Frame& parent, int child_fd) {
    UniqueFd fd(::openat(child_fd, "..", kOpenDirectoryFlags));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      Record(errno, "open", PathOf(".."));
      return false;
    }
    if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
      if (!first_error_) {
        first_error_ = base::Errorf("directory {} moved during removal", CurrentPath());
      }
      return false;
    }
    parent.fd = std::move(fd);
    return true;
  }

  int parent_fd_;
  std::string path_;
  std::vector<Frame> frames_;
  std::optional<base::Error> first_error_;
  bool aborted_ = false;
};

// Removes the entry `name` of the directory open at `parent_fd`, shown as `shown` in messages.
[[nodiscard]] base::Status RemoveEntryAt(int parent_fd, const std::string& name,
                                         const std::string& shown) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "stat {}", shown));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "remove {}", shown));
    }
    return {};
  }
  return TreeRemover(parent_fd, shown).Run(name);
}

}  // namespace

base::Status RemoveTree(const std::string& path) {
  if (base::ContainsNul(path)) {
    return base::Fail(base::Error::FromErrno(EINVAL).Wrap("remove " + base::Quote(path)));
  }
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  const std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  std::string parent;
  if (slash == std::string_view::npos) {
    parent = ".";
  } else {
    parent = std::string(trimmed.substr(0, slash));
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent.empty()) parent = "/";
  }
  if (name.empty() || name == "." || name == "..") {
    return base::Fail(base::Error::FromErrno(EINVAL).Wrap(fmt::format("remove {}", path)));
  }

  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!parent_fd.valid()) {
    if (errno == ENOENT) return {};
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "open {}", parent));
  }
  return RemoveEntryAt(parent_fd.get(), name, std::string(trimmed));
}

base::Status RemoveTreeAt(const UniqueFd& dir, const std::string& name, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      base::ContainsNul(name)) {
    return base::Fail(
        base::Error::FromErrno(EINVAL).Wrap(fmt::format("remove {}", base::Quote(shown))));
  }
  return RemoveEntryAt(dir.get(), name, shown);
}

}  // namespace ulvane::sys
