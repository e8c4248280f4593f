#include "sys/walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "base/path.h"
#include "base/quote.h"
#include "sys/unique_fd.h"

namespace ulvane::sys {

namespace {

constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kHandleOpenFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

FileType TypeFromMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileMetadata MetadataFromStat(const struct stat& st) {
  return FileMetadata{
      .device = st.st_dev,
      .inode = st.st_ino,
      .mode = st.st_mode,
      .blocks = static_cast<int64_t>(st.st_blocks),
      .size = static_cast<int64_t>(st.st_size),
      .modified = base::Timestamp{.seconds = static_cast<int64_t>(st.st_mtim.tv_sec),
                                  .nanos = static_cast<int32_t>(st.st_mtim.tv_nsec)},
  };
}

int OpenAt(int dir_fd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads a directory through getdents64 into a caller-owned buffer and hands out the entries of
// each batch; "." and ".." are left out.
class DirentBatches {
 public:
  DirentBatches(int fd, char* buffer, size_t size) : fd_(fd), buffer_(buffer), size_(size) {}

  // Fills the buffer with the next batch. Returns false at the end of the directory and on an
  // error (then errno_code() is set).
  bool Fill() {
    ssize_t n;
    do {
      n = ::getdents64(fd_, buffer_, size_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      errno_code_ = errno;
      return false;
    }
    filled_ = static_cast<size_t>(n);
    offset_ = 0;
    return n > 0;
  }

  // The next entry of the current batch, or false when the batch is used up.
  bool Next(const char** name, unsigned char* type) {
    while (offset_ < filled_) {
      const char* record = buffer_ + offset_;
      unsigned short length;
      std::memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
      offset_ += length;
      const char* entry_name = record + offsetof(struct dirent64, d_name);
      if (entry_name[0] == '.' &&
          (entry_name[1] == '\0' || (entry_name[1] == '.' && entry_name[2] == '\0'))) {
        continue;
      }
      *name = entry_name;
      *type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
      return true;
    }
    return false;
  }

  int errno_code() const { return errno_code_; }

 private:
  int fd_;
  char* buffer_;
  size_t size_;
  size_t filled_ = 0;
  size_t offset_ = 0;
  int errno_code_ = 0;
};

FileType TypeFromDirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileType::kRegular;
    case DT_DIR:
      return FileType::kDirectory;
    case DT_LNK:
      return FileType::kSymlink;
    case DT_UNKNOWN:
      return FileType::kUnknown;
    default:
      return FileType::kOther;
  }
}

// One directory on the way down from the starting point.
struct Level {
  UniqueFd fd;  // may be closed while deeper levels are open
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // in the parent; empty for the starting point
  struct Subdirectory {
    std::string name;
    dev_t device;
    ino_t inode;
  };
  std::vector<Subdirectory> pending;  // subdirectories not yet descended into
};

class Walker {
 public:
  Walker(WalkVisitor& visitor, const WalkOptions& options)
      : visitor_(visitor),
        max_open_(std::max(options.max_open_directories, 2)),
        buffer_size_(std::max<size_t>(options.listing_buffer_bytes, 4096)),
        buffer_(new char[buffer_size_]) {}

  WalkStats Run(const std::string& path);
  WalkStats Run(int start_fd, std::string_view label);

 private:
  void Fail(base::Error error) {
    ++stats_.failures;
    visitor_.Failure(error);
  }
  void Visit(const struct stat& st) {
    ++stats_.entries;
    visitor_.Entry(MetadataFromStat(st));
  }
  void Opened() {
    ++open_;
    stats_.peak_open_directories = std::max(stats_.peak_open_directories, open_);
  }
  void Close(Level& level) {
    if (level.fd.valid()) {
      level.fd.reset();
      --open_;
    }
  }

  void List(Level& level);
  void Descend(Level::Subdirectory next);
  void Ascend();
  bool Reopen(size_t index);
  bool ReopenFromAncestor(size_t index);

  WalkVisitor& visitor_;
  const int max_open_;
  const size_t buffer_size_;
  std::unique_ptr<char[]> buffer_;
  std::vector<Level> levels_;
  size_t first_open_ = 1;  // open levels are 0 and first_open_ .. levels_.size() - 1
  int open_ = 0;
  WalkStats stats_;
};

WalkStats Walker::Run(const std::string& path) {
  if (base::ContainsNul(path)) {
    Fail(base::Error::FromErrno(EINVAL, fmt::format("stat {}", base::Quote(path))));
    return stats_;
  }
  // O_PATH with O_NOFOLLOW opens a link itself, so the walk starts from exactly what it measured.
  const int start = OpenAt(AT_FDCWD, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (start < 0) {
    Fail(base::Error::FromErrno(errno, fmt::format("stat {}", path)));
    return stats_;
  }
  const UniqueFd owned(start);
  return Run(owned.get(), path);
}

WalkStats Walker::Run(int start_fd, std::string_view label) {
  struct stat st;
  if (::fstat(start_fd, &st) != 0) {
    Fail(base::Error::FromErrno(errno, fmt::format("stat {}", label)));
    return stats_;
  }
  Visit(st);
  if (!S_ISDIR(st.st_mode)) return stats_;

  // A descriptor of its own, with its own listing position, whatever `start_fd` is.
  const int fd = OpenAt(start_fd, ".", kDirectoryOpenFlags);
  if (fd < 0) {
    Fail(base::Error::FromErrno(errno, fmt::format("open directory {}", label)));
    return stats_;
  }
  Level& root = levels_.emplace_back();
  root.fd.reset(fd);
  root.device = st.st_dev;
  root.inode = st.st_ino;
  Opened();
  List(root);

  while (!levels_.empty()) {
    Level& current = levels_.back();
    if (current.pending.empty()) {
      Ascend();
      continue;
    }
    Level::Subdirectory next = std::move(current.pending.back());
    current.pending.pop_back();
    Descend(std::move(next));
  }
  return stats_;
}

void Walker::List(Level& level) {
  DirentBatches batches(level.fd.get(), buffer_.get(), buffer_size_);
  while (batches.Fill()) {
    const char* name;
    unsigned char type;
    while (batches.Next(&name, &type)) {
      struct stat st;
      if (::fstatat(level.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Fail(base::Error::FromErrno(errno, fmt::format("stat {}", base::Quote(name))));
        continue;
      }
      Visit(st);
      if (S_ISDIR(st.st_mode)) level.pending.push_back({name, st.st_dev, st.st_ino});
    }
  }
  if (batches.errno_code() != 0) {
    Fail(base::Error::FromErrno(batches.errno_code(),
                                fmt::format("list directory {}", base::Quote(level.name))));
  }
}

void Walker::Descend(Level::Subdirectory next) {
  const int parent_fd = levels_.back().fd.get();
  const int fd = OpenAt(parent_fd, next.name.c_str(), kDirectoryOpenFlags);
  if (fd < 0) {
    Fail(base::Error::FromErrno(errno, fmt::format("open directory {}", base::Quote(next.name))));
    return;
  }
  Level& level = levels_.emplace_back();
  level.fd.reset(fd);
  level.device = next.device;
  level.inode = next.inode;
  level.name = std::move(next.name);
  Opened();
  stats_.max_depth = std::max(stats_.max_depth, levels_.size() - 1);
  if (open_ > max_open_) {
    // Close the shallowest open level below the starting point; it is reopened on the way up.
    Close(levels_[first_open_]);
    ++first_open_;
  }
  List(level);
}

void Walker::Ascend() {
  const size_t index = levels_.size() - 1;
  if (index > 0 && !levels_[index - 1].fd.valid()) {
    if (!Reopen(index - 1)) {
      Fail(base::Errorf("return to directory {}: its place in the tree changed during the walk",
                        base::Quote(levels_[index - 1].name)));
      levels_[index - 1].pending.clear();
    }
  }
  Close(levels_[index]);
  levels_.pop_back();
  // Keep the window of open levels (first_open_ up to the deepest) within the stack.
  first_open_ = std::min(first_open_, std::max<size_t>(levels_.size(), 1));
}

// Gets back into the closed level `index` through ".." of the level below it, accepting it only
// when it is the very directory first opened there, or else by descending again from the nearest
// open ancestor.
bool Walker::Reopen(size_t index) {
  Level& level = levels_[index];
  const Level& child = levels_[index + 1];
  if (child.fd.valid()) {
    const int fd = OpenAt(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      UniqueFd parent(fd);
      struct stat st;
      if (::fstat(parent.get(), &st) == 0 && st.st_dev == level.device &&
          st.st_ino == level.inode) {
        level.fd = std::move(parent);
        Opened();
        first_open_ = std::min(first_open_, index);
        return true;
      }
    }
  }
  return ReopenFromAncestor(index);
}

bool Walker::ReopenFromAncestor(size_t index) {
  size_t ancestor = index;
  while (ancestor > 0 && !levels_[ancestor - 1].fd.valid()) --ancestor;
  if (ancestor == 0) return false;  // the starting point is always open; not reached
  --ancestor;
  UniqueFd fd;
  int from = levels_[ancestor].fd.get();
  for (size_t i = ancestor + 1; i <= index; ++i) {
    const int next = OpenAt(from, levels_[i].name.c_str(), kDirectoryOpenFlags);
    if (next < 0) return false;
    fd.reset(next);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_dev != levels_[i].device ||
        st.st_ino != levels_[i].inode) {
      return false;
    }
    from = fd.get();
  }
  levels_[index].fd = std::move(fd);
  Opened();
  first_open_ = std::min(first_open_, index);
  return true;
}

}  // namespace

bool IsEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

base::Result<UniqueFd> OpenDirectory(const std::string& path) {
  if (base::ContainsNul(path)) return base::Fail(base::Error::FromErrno(EINVAL));
  const int fd = OpenAt(AT_FDCWD, path.c_str(), kHandleOpenFlags);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno));
  return UniqueFd(fd);
}

base::Result<UniqueFd> OpenDirectoryAt(const UniqueFd& directory, std::string_view name) {
  if (!IsEntryName(name)) {
    return base::Fail(base::Error::FromErrno(EINVAL));
  }
  // With O_PATH and O_DIRECTORY, O_NOFOLLOW turns a link into ENOTDIR.
  const int fd = OpenAt(directory.get(), std::string(name).c_str(), kHandleOpenFlags | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno));
  return UniqueFd(fd);
}

base::Result<std::vector<DirectoryEntry>> ReadDirectory(const std::string& path) {
  auto directory = OpenDirectory(path);
  if (!directory) return base::Fail(directory.error());
  return ReadDirectory(*directory);
}

base::Result<std::vector<DirectoryEntry>> ReadDirectory(const UniqueFd& directory) {
  const int raw = OpenAt(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return base::Fail(base::Error::FromErrno(errno));
  UniqueFd fd(raw);
  constexpr size_t kBufferSize = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kBufferSize);
  DirentBatches batches(fd.get(), buffer.get(), kBufferSize);
  std::vector<DirectoryEntry> entries;
  while (batches.Fill()) {
    const char* name;
    unsigned char d_type;
    while (batches.Next(&name, &d_type)) {
      FileType type = TypeFromDirent(d_type);
      if (type == FileType::kUnknown) {
        struct stat st;
        if (::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = TypeFromMode(st.st_mode);
        } else if (errno == ENOENT) {
          continue;
        }
      }
      entries.push_back({name, type});
    }
  }
  if (batches.errno_code() != 0) return base::Fail(base::Error::FromErrno(batches.errno_code()));
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

WalkStats WalkTree(const std::string& path, WalkVisitor& visitor, const WalkOptions& options) {
  Walker walker(visitor, options);
  return walker.Run(path);
}

WalkStats WalkTree(const UniqueFd& start, WalkVisitor& visitor, const WalkOptions& options) {
  Walker walker(visitor, options);
  return walker.Run(start.get(), "starting point");
}

}  // namespace ulvane::sys
