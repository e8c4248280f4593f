// Directory listing and a tree walk built for measuring large, deep trees: descriptor-relative
// system calls, one metadata read per entry, one listing per directory, no path strings below
// the starting point, a bounded number of open directory descriptors, and memory that grows
// with the depth of the tree and the size of a directory, not with the number of entries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace ulvane::sys {

enum class FileType { kUnknown, kRegular, kDirectory, kSymlink, kOther };

struct DirectoryEntry {
  std::string name;
  FileType type = FileType::kUnknown;  // of the entry itself, links not followed
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// All entries of the directory at `path` except "." and "..", sorted by name in byte order.
// `path` itself is followed when it is a symbolic link; the entries are not: each type comes
// from the directory entry, or from the entry's own metadata when the file system leaves it
// out (an entry that vanished in between is dropped, one that cannot be examined is kUnknown).
// The error carries the errno of the failed open or read and no text of its own, so the caller's
// context reads "<context>: no such file or directory".
base::Result<std::vector<DirectoryEntry>> ReadDirectory(const std::string& path);

// The metadata of one entry, read without following symbolic links.
struct FileMetadata {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  int64_t blocks = 0;  // allocated 512-byte units (st_blocks), whatever the block size
  int64_t size = 0;    // apparent length in bytes
  base::Timestamp modified;
};

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Called once for every entry whose metadata could be read, the starting point included.
  virtual void Entry(const FileMetadata& metadata) = 0;
  // Called for an entry whose metadata could not be read (it is skipped), a directory that could
  // not be opened or listed to the end (it was measured itself; its unread entries are skipped),
  // and a directory the walk could not get back into after descending below it (its remaining
  // subdirectories are skipped). The walk always goes on.
  virtual void Failure(const base::Error& error) { (void)error; }
};

struct WalkOptions {
  // Directory descriptors kept open at once; deeper levels close the shallower ones and get
  // them back through ".." (checked against the device and inode first seen) on the way up.
  // The walk briefly holds one more while it climbs back. At least 2.
  int max_open_directories = 64;
  // The getdents64 buffer, one per walk.
  size_t listing_buffer_bytes = size_t{1} << 20;
};

struct WalkStats {
  int64_t entries = 0;   // entries passed to Entry
  int64_t failures = 0;  // reports passed to Failure
  int peak_open_directories = 0;
  size_t max_depth = 0;  // 0 when only the starting point was seen
};

// Walks the tree at `path` iteratively: the starting point itself, then, when it is a directory,
// every entry below it, descending into every subdirectory that can be opened. Symbolic links
// are visited as links and never followed (`path` included), mount points are crossed, there is
// no depth limit, and the order of entries within a directory is the file system's. Entries that
// appear or vanish while the walk runs are seen or skipped as the reads find them.
WalkStats WalkTree(const std::string& path, WalkVisitor& visitor, const WalkOptions& options = {});

}  // namespace ulvane::sys
