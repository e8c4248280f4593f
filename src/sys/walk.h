// Directory listing and a tree walk built for measuring large, deep trees: descriptor-relative
// system calls, one metadata read per entry, one listing per directory, no path strings below
// the starting point, a bounded number of open directory descriptors, and memory that grows
// with the depth of the tree and the size of a directory, not with the number of entries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "sys/unique_fd.h"

namespace ulvane::sys {

enum class FileType { kUnknown, kRegular, kDirectory, kSymlink, kOther };

struct DirectoryEntry {
  std::string name;
  FileType type = FileType::kUnknown;  // of the entry itself, links not followed
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// Every function here that takes a path or a name refuses text holding a NUL byte with EINVAL
// (WalkTree reports it to Failure and visits nothing) before any system call: the kernel would
// read only up to the NUL and so act on another file.

// Whether `name` names one entry inside a directory: not empty, not "." or "..", and without a
// "/" or a NUL byte. Functions taking a name relative to a directory descriptor accept no other.
bool IsEntryName(std::string_view name);

// A handle on the directory at `path` (symbolic links followed, `path` itself included), to
// list, walk, or open entries of through the functions taking a descriptor, so that what they
// reach stays below this very directory even when names above or inside it change meanwhile.
// It is an O_PATH descriptor: it reads nothing by itself and needs only search permission on
// the way to the directory. The error carries the errno alone, as ReadDirectory's does.
[[nodiscard]] base::Result<UniqueFd> OpenDirectory(const std::string& path);

// A handle like OpenDirectory's on the entry `name` of the directory open at `directory`,
// without following a symbolic link: a link, or anything else that is not a directory, fails
// with ENOTDIR. `name` must be one entry of that directory: "", ".", ".." and names holding a
// "/" fail with EINVAL. The error carries the errno alone.
[[nodiscard]] base::Result<UniqueFd> OpenDirectoryAt(const UniqueFd& directory,
                                                     std::string_view name);

// All entries of the directory at `path` except "." and "..", sorted by name in byte order.
// `path` itself is followed when it is a symbolic link; the entries are not: each type comes
// from the directory entry, or from the entry's own metadata when the file system leaves it
// out (an entry that vanished in between is dropped, one that cannot be examined is kUnknown).
// The error carries the errno of the failed open or read and no text of its own, so the caller's
// context reads "<context>: no such file or directory".
[[nodiscard]] base::Result<std::vector<DirectoryEntry>> ReadDirectory(const std::string& path);

// The same listing of the directory open at `directory` (a handle or any descriptor of a
// directory), from its first entry whatever was read through the descriptor before; it needs
// read permission on the directory.
[[nodiscard]] base::Result<std::vector<DirectoryEntry>> ReadDirectory(const UniqueFd& directory);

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

// The same walk from the file open at `start` (a handle from OpenDirectory or OpenDirectoryAt,
// or any descriptor, O_PATH ones included): the walk never leaves the tree below that file, even
// when its name, or the name of any directory above it, is meanwhile moved or replaced by a link.
WalkStats WalkTree(const UniqueFd& start, WalkVisitor& visitor, const WalkOptions& options = {});

}  // namespace ulvane::sys
