#include "sys/remove_tree.h"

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
#include "sys/files.h"
#include "sys/tree_descent.h"
#include "sys/unique_fd.h"

namespace ulvane::sys {

namespace {

// Directory descriptors kept open along the current branch. Deeper ancestors are closed and
// reopened through ".." on the way back up, checked against the device and inode they had.
constexpr int kMaxOpenDirectories = 32;

class TreeRemover {
 public:
  TreeRemover(int parent_fd, std::string path)
      : parent_fd_(parent_fd),
        path_(std::move(path)),
        descent_(kMaxOpenDirectories, ClimbRule::kThroughParentOnly),
        buffer_(64 * 1024) {}

  // Removes the entry `name` of the directory at parent_fd_, which the caller found to be a
  // directory.
  [[nodiscard]] base::Status Run(const std::string& name) {
    EnterDirectory(parent_fd_, name);
    while (!descent_.empty() && !aborted_) {
      Work& top = work_.back();
      if (top.next < top.names.size()) {
        const std::string entry = std::move(top.names[top.next++]);
        RemoveEntry(descent_.fd(), entry);
      } else {
        LeaveDirectory();
      }
    }
    if (first_error_) return base::Fail(*first_error_);
    return {};
  }

 private:
  // What is left to do in one level of descent_.
  struct Work {
    std::vector<std::string> names;
    size_t next = 0;
  };

  // Names in the directory open at `fd`, without "." and "..", in byte order so that a removal
  // always goes the same way. The listing is taken whole before anything is removed, so removing
  // entries cannot disturb the reading.
  [[nodiscard]] base::Result<std::vector<std::string>> ListNames(int fd) {
    DirectoryListing listing = buffer_.List(fd);
    std::vector<std::string> names;
    while (listing.Fill()) {
      const char* name;
      unsigned char type;
      while (listing.Next(&name, &type)) names.emplace_back(name);
    }
    if (listing.error() != 0) return base::Fail(base::Error::FromErrno(listing.error()));
    std::sort(names.begin(), names.end());
    return names;
  }

  // The path of the innermost directory, for messages only: nothing is ever looked up through
  // it.
  std::string CurrentPath() const {
    std::string path = path_;
    for (size_t i = 1; i < descent_.size(); ++i) path.append("/").append(descent_.name(i));
    return path;
  }
  std::string PathOf(std::string_view name) const {
    if (descent_.empty()) return path_;
    return CurrentPath().append("/").append(name);
  }

  void Record(const base::Error& err, std::string_view operation, const std::string& path) {
    if (!first_error_) first_error_ = base::Wrapf(err, "{} {}", operation, path);
  }

  // Removes a name that is not a directory, or no longer one; gone already is fine.
  void Unlink(int dir_fd, const std::string& name) {
    if (auto removed = UnlinkAt(dir_fd, name.c_str(), 0);
        !removed && !removed.error().IsErrno(ENOENT)) {
      Record(removed.error(), "remove", PathOf(name));
    }
  }

  void RemoveEntry(int dir_fd, const std::string& name) {
    auto st = StatAt(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!st) {
      if (!st.error().IsErrno(ENOENT)) Record(st.error(), "stat", PathOf(name));
      return;
    }
    if (!S_ISDIR(st->st_mode)) {
      Unlink(dir_fd, name);
      return;
    }
    EnterDirectory(dir_fd, name);
  }

  void EnterDirectory(int dir_fd, const std::string& name) {
    auto fd = OpenToList(dir_fd, name.c_str());
    if (!fd) {
      const base::Error& err = fd.error();
      if (err.IsErrno(ENOENT)) return;
      if (err.IsErrno(ELOOP) || err.IsErrno(ENOTDIR)) {
        // Replaced by a link or a file since it was looked at: remove that, never follow it.
        Unlink(dir_fd, name);
        return;
      }
      // Unreadable but perhaps empty: removing it may still work.
      if (auto removed = UnlinkAt(dir_fd, name.c_str(), AT_REMOVEDIR);
          !removed && !removed.error().IsErrno(ENOENT)) {
        Record(err, "open", PathOf(name));
      }
      return;
    }
    auto st = StatOpen(fd->get());
    if (!st) {
      Record(st.error(), "stat", PathOf(name));
      return;
    }
    auto names = ListNames(fd->get());
    if (!names) {
      Record(names.error(), "read directory", PathOf(name));
      names.emplace();
    }
    descent_.Push(std::move(*fd), {.device = st->st_dev, .inode = st->st_ino}, name);
    work_.push_back(Work{std::move(*names), 0});
  }

  // Removes the innermost directory, whose entries have all been handled, from its parent.
  void LeaveDirectory() {
    // Back into the parent only when it is the directory it was: when the child was moved away
    // meanwhile, ".." leads outside the tree, and going on could remove entries there.
    if (auto back = descent_.ReopenParent(); !back) {
      if (back.error().errno_code() != 0) {
        Record(back.error(), "open", PathOf(".."));
      } else if (!first_error_) {
        first_error_ = base::Errorf("directory {} moved during removal", CurrentPath());
      }
      aborted_ = true;
      return;
    }
    const std::string name = descent_.name(descent_.size() - 1);
    descent_.Pop();
    work_.pop_back();
    const int parent_fd = descent_.empty() ? parent_fd_ : descent_.fd();
    if (auto removed = UnlinkAt(parent_fd, name.c_str(), AT_REMOVEDIR);
        !removed && !removed.error().IsErrno(ENOENT)) {
      Record(removed.error(), "remove", PathOf(name));
    }
  }

  int parent_fd_;
  std::string path_;
  TreeDescent descent_;
  ListingBuffer buffer_;
  std::vector<Work> work_;  // per level of descent_
  std::optional<base::Error> first_error_;
  bool aborted_ = false;
};

// Removes the entry `name` of the directory open at `parent_fd`, shown as `shown` in messages.
[[nodiscard]] base::Status RemoveEntryAt(int parent_fd, const std::string& name,
                                         const std::string& shown) {
  auto st = StatAt(parent_fd, name.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!st) {
    if (st.error().IsErrno(ENOENT)) return {};
    return base::Fail(base::Wrapf(st.error(), "stat {}", shown));
  }
  if (!S_ISDIR(st->st_mode)) {
    if (auto removed = UnlinkAt(parent_fd, name.c_str(), 0);
        !removed && !removed.error().IsErrno(ENOENT)) {
      return base::Fail(base::Wrapf(removed.error(), "remove {}", shown));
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

  auto parent_fd = OpenAt(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY);
  if (!parent_fd) {
    if (parent_fd.error().IsErrno(ENOENT)) return {};
    return base::Fail(base::Wrapf(parent_fd.error(), "open {}", parent));
  }
  return RemoveEntryAt(parent_fd->get(), name, std::string(trimmed));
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
