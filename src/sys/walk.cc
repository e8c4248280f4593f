/*
 * Walks and lists directories through descriptors. Walker pairs a TreeDescent with pending_, one
 * list of subdirectories not yet entered per level. Enter pushes a level, lists it once, measures
 * each entry with StatAt and queues its subdirectories; Run's loop then descends into the last
 * queued subdirectory of the deepest level or, when none is left, ascends, popping both stacks
 * together. Visit and Fail count into stats_ and call the visitor. The free functions open O_PATH
 * handles and build sorted listings, taking an entry's type from its metadata when the listing
 * gives none.
 */
#include "sys/walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "base/path.h"
#include "base/quote.h"
#include "sys/files.h"
#include "sys/tree_descent.h"
#include "sys/unique_fd.h"

namespace ulvane::sys {

namespace {

constexpr int kHandleOpenFlags = O_PATH | O_DIRECTORY;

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

// DT_UNKNOWN stays kUnknown rather than kOther, so ReadDirectory knows to stat the entry.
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

// Lists each directory once, as it is entered: every entry is measured then, and the
// subdirectories wait on their level until the walk goes down into them, the last found first.
class Walker {
 public:
  Walker(WalkVisitor& visitor, const WalkOptions& options)
      : visitor_(visitor),
        descent_(options.max_open_directories, ClimbRule::kOrEnterAgain),
        buffer_(options.listing_buffer_bytes) {}

  WalkStats Run(const std::string& path);
  WalkStats Run(int start_fd, std::string_view label);

 private:
  struct Subdirectory {
    std::string name;
    DirectoryIdentity identity;
  };

  void Fail(base::Error error) {
    ++stats_.failures;
    visitor_.Failure(error);
  }
  void Visit(const struct stat& st) {
    ++stats_.entries;
    visitor_.Entry(MetadataFromStat(st));
  }

  void Enter(UniqueFd fd, DirectoryIdentity identity, std::string name);
  void Descend(Subdirectory next);
  void Ascend();

  WalkVisitor& visitor_;
  TreeDescent descent_;
  ListingBuffer buffer_;
  // Enter adds one list with each Push and Ascend drops one with each Pop, so pending_.back() is
  // the deepest level's.
  std::vector<std::vector<Subdirectory>> pending_;  // per level of descent_, not yet entered
  WalkStats stats_;
};

WalkStats Walker::Run(const std::string& path) {
  // Checked before any system call, since the kernel would stop reading at the NUL.
  if (base::ContainsNul(path)) {
    Fail(base::Error::FromErrno(EINVAL, fmt::format("stat {}", base::Quote(path))));
    return stats_;
  }
  // O_PATH with O_NOFOLLOW opens a link itself, so the walk starts from exactly what it measured.
  auto start = OpenAt(AT_FDCWD, path.c_str(), O_PATH | O_NOFOLLOW);
  if (!start) {
    Fail(base::Error::FromErrno(start.error().errno_code(), fmt::format("stat {}", path)));
    return stats_;
  }
  // start stays open for the whole inner Run, which lists through its own descriptor from
  // OpenToList.
  return Run(start->get(), path);
}

WalkStats Walker::Run(int start_fd, std::string_view label) {
  auto st = StatOpen(start_fd);
  if (!st) {
    Fail(base::Error::FromErrno(st.error().errno_code(), fmt::format("stat {}", label)));
    return stats_;
  }
  // The start is measured before the directory check, so a file or a link counts as one entry and
  // the walk ends there.
  Visit(*st);
  if (!S_ISDIR(st->st_mode)) return stats_;

  // A descriptor of its own, with its own listing position, whatever `start_fd` is.
  auto fd = OpenToList(start_fd, ".");
  if (!fd) {
    Fail(base::Error::FromErrno(fd.error().errno_code(), fmt::format("open directory {}", label)));
    return stats_;
  }
  // The first level's name is empty; its identity comes from the start's own stat.
  Enter(std::move(*fd), {.device = st->st_dev, .inode = st->st_ino}, "");

  // Each turn either enters one subdirectory or leaves one level, so the loop ends once the first
  // level is popped.
  while (!descent_.empty()) {
    std::vector<Subdirectory>& pending = pending_.back();
    if (pending.empty()) {
      Ascend();
      continue;
    }
    // Taking from the back enters the subdirectory listed last first.
    Subdirectory next = std::move(pending.back());
    pending.pop_back();
    Descend(std::move(next));
  }
  stats_.peak_open_directories = descent_.peak_open();
  return stats_;
}

void Walker::Enter(UniqueFd fd, DirectoryIdentity identity, std::string name) {
  descent_.Push(std::move(fd), identity, std::move(name));
  std::vector<Subdirectory>& pending = pending_.emplace_back();
  // The start is depth 0, so entering its first subdirectory makes max_depth 1.
  stats_.max_depth = std::max(stats_.max_depth, descent_.size() - 1);
  // The level just pushed is open: Push closes only a level shallower than the deepest.
  const int dir_fd = descent_.fd();
  DirectoryListing listing = buffer_.List(dir_fd);
  while (listing.Fill()) {
    const char* entry;
    unsigned char type;
    while (listing.Next(&entry, &type)) {
      // AT_SYMLINK_NOFOLLOW measures a link as itself; an entry that vanished after listing is
      // reported and skipped.
      auto st = StatAt(dir_fd, entry, AT_SYMLINK_NOFOLLOW);
      if (!st) {
        Fail(base::Error::FromErrno(st.error().errno_code(),
                                    fmt::format("stat {}", base::Quote(entry))));
        continue;
      }
      Visit(*st);
      if (S_ISDIR(st->st_mode)) {
        // The identity seen here is what the descent later checks a climb back against.
        pending.push_back({entry, {.device = st->st_dev, .inode = st->st_ino}});
      }
    }
  }
  // Entries read before the failed read stay visited and queued.
  if (listing.error() != 0) {
    Fail(base::Error::FromErrno(
        listing.error(),
        fmt::format("list directory {}", base::Quote(descent_.name(descent_.size() - 1)))));
  }
}

void Walker::Descend(Subdirectory next) {
  auto fd = OpenToList(descent_.fd(), next.name.c_str());
  // Nothing is pushed on failure, so the loop goes on with the next sibling.
  if (!fd) {
    Fail(base::Error::FromErrno(fd.error().errno_code(),
                                fmt::format("open directory {}", base::Quote(next.name))));
    return;
  }
  Enter(std::move(*fd), next.identity, std::move(next.name));
}

void Walker::Ascend() {
  // With only the first level left, ReopenParent succeeds at once, Pop empties the descent and
  // Run's loop ends.
  if (auto back = descent_.ReopenParent(); !back) {
    const size_t parent = descent_.size() - 2;
    Fail(base::Errorf("return to directory {}: its place in the tree changed during the walk",
                      base::Quote(descent_.name(parent))));
    // The parent stays closed, so its other subdirectories cannot be opened from it; with its list
    // empty, the next turn ascends past it instead of calling Descend on a closed descriptor.
    pending_[parent].clear();
  }
  descent_.Pop();
  pending_.pop_back();
}

}  // namespace

bool IsEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

base::Result<UniqueFd> OpenDirectory(const std::string& path) {
  if (base::ContainsNul(path)) return base::Fail(base::Error::FromErrno(EINVAL));
  return OpenAt(AT_FDCWD, path.c_str(), kHandleOpenFlags);
}

base::Result<UniqueFd> OpenDirectoryAt(const UniqueFd& directory, std::string_view name) {
  if (!IsEntryName(name)) {
    return base::Fail(base::Error::FromErrno(EINVAL));
  }
  // With O_PATH and O_DIRECTORY, O_NOFOLLOW turns a link into ENOTDIR.
  return OpenAt(directory.get(), std::string(name).c_str(), kHandleOpenFlags | O_NOFOLLOW);
}

base::Result<std::vector<DirectoryEntry>> ReadDirectory(const std::string& path) {
  auto directory = OpenDirectory(path);
  if (!directory) return base::Fail(directory.error());
  return ReadDirectory(*directory);
}

base::Result<std::vector<DirectoryEntry>> ReadDirectory(const UniqueFd& directory) {
  // Reopening "." gives a readable descriptor with its own offset, even from an O_PATH handle, so
  // the listing starts at the first entry.
  auto fd = OpenAt(directory.get(), ".", O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  ListingBuffer buffer(64 * 1024);
  DirectoryListing listing = buffer.List(fd->get());
  std::vector<DirectoryEntry> entries;
  while (listing.Fill()) {
    const char* name;
    unsigned char d_type;
    while (listing.Next(&name, &d_type)) {
      FileType type = TypeFromDirent(d_type);
      if (type == FileType::kUnknown) {
        if (auto st = StatAt(fd->get(), name, AT_SYMLINK_NOFOLLOW)) {
          type = TypeFromMode(st->st_mode);
        } else if (st.error().IsErrno(ENOENT)) {
          continue;
        }
      }
      entries.push_back({name, type});
    }
  }
  if (listing.error() != 0) return base::Fail(base::Error::FromErrno(listing.error()));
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
  // The label stands in failure messages where a path would.
  return walker.Run(start.get(), "starting point");
}

}  // namespace ulvane::sys
