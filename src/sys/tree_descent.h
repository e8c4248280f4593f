// The descent through a directory tree that the tree walk (walk.h) and the recursive removal
// (remove_tree.h) share, and the directory listing both read with. Internal to sys.
//
// A descent is the stack of directories from a starting directory down to the one being worked
// on. Each step down opens an entry of the deepest directory through that directory's descriptor
// with O_NOFOLLOW|O_DIRECTORY (OpenToList), so a symbolic link put in a directory's place, at any
// moment, is never followed, and no path string below the start is ever looked up. However deep
// the tree, at most `max_open` of these descriptors are open at once: going deeper closes the
// shallowest open level (the starting directory stays open), and the way back up gets a closed
// level back through ".." of the level below it, accepted only when it is the very directory,
// by device and inode, first entered there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/unique_fd.h"

namespace ulvane::sys {

// What a directory is, whatever its name: its device and inode.
struct DirectoryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

// Opens the entry `name` of the directory open at `dir_fd` ("." for that directory itself) to
// read its listing, never through a symbolic link: a link or anything else that is not a
// directory fails with ELOOP or ENOTDIR. The error carries the errno alone.
[[nodiscard]] base::Result<UniqueFd> OpenToList(int dir_fd, const char* name);

// How a descent gets back into a level whose descriptor it closed, when ".." of the level below
// leads elsewhere (that level was moved meanwhile) or cannot be opened.
enum class ClimbRule {
  // Not at all: working on from wherever ".." leads could reach a directory outside the tree.
  kThroughParentOnly,
  // By entering the names again from the nearest open level above, each step checked against
  // the device and inode first seen there.
  kOrEnterAgain,
};

class TreeDescent {
 public:
  // `max_open` is at least 2: the starting directory and the deepest.
  TreeDescent(int max_open, ClimbRule rule);

  // Goes one level down into the directory open at `fd` (from OpenToList on the deepest level's
  // descriptor; for the first level, on any), named `name` in its parent and known as
  // `identity`. May close the descriptor of a shallower level.
  void Push(UniqueFd fd, DirectoryIdentity identity, std::string name);

  // Makes the descriptor of the level above the deepest open again, when it was closed; then
  // the climb holds one descriptor more until Pop(). Nothing to do for the first level. Fails
  // when that directory cannot be got back under the rule: with the errno of the call that
  // failed, or with an error without errno when the directory found there is another one. The
  // levels stay as they were then.
  [[nodiscard]] base::Status ReopenParent();

  // Drops the deepest level and closes its descriptor.
  void Pop();

  bool empty() const { return levels_.empty(); }
  size_t size() const { return levels_.size(); }
  // The descriptor of the deepest level: open, unless its ReopenParent() failed.
  int fd() const { return levels_.back().fd.get(); }
  // The name of level `index` in its parent (0 is the first level).
  const std::string& name(size_t index) const { return levels_[index].name; }
  // The most descriptors held at once so far.
  int peak_open() const { return peak_open_; }

 private:
  struct Level {
    UniqueFd fd;
    DirectoryIdentity identity;
    std::string name;
  };

  void Opened();
  void Close(Level& level);
  [[nodiscard]] base::Status EnterAgain(size_t index);

  const int max_open_;
  const ClimbRule rule_;
  std::vector<Level> levels_;
  size_t first_open_ = 1;  // open levels are 0 and first_open_ .. levels_.size() - 1
  int open_ = 0;
  int peak_open_ = 0;
};

// Reads a directory through getdents64 into a caller-owned buffer and hands out its entries one
// batch at a time, "." and ".." left out. Entries removed or added while it reads may be seen or
// not; every other entry is seen once.
class DirectoryListing {
 public:
  DirectoryListing(int fd, char* buffer, size_t size) : fd_(fd), buffer_(buffer), size_(size) {}

  // Reads the next batch. False at the end of the directory and on an error (error() then).
  bool Fill();

  // The next entry of the current batch (its name stays valid until the next Fill()), or false
  // when the batch is used up. `type` is the d_type (DT_UNKNOWN where the file system gives none).
  bool Next(const char** name, unsigned char* type);

  // The errno of a failed read, or 0.
  int error() const { return error_; }

 private:
  int fd_;
  char* buffer_;
  size_t size_;
  size_t filled_ = 0;
  size_t offset_ = 0;
  int error_ = 0;
};

// A listing buffer of `size` bytes (at least 4 KiB), one per walk or removal.
struct ListingBuffer {
  explicit ListingBuffer(size_t size);
  size_t size;
  std::unique_ptr<char[]> bytes;
  DirectoryListing List(int fd) { return DirectoryListing(fd, bytes.get(), size); }
};

}  // namespace ulvane::sys
