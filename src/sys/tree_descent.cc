/*
 * Keeps a stack of directory levels within a budget of open descriptors, and reads directory
 * records in batches. Push appends a level and, past max_open_, closes the level at first_open_
 * and moves that window down. ReopenParent reopens the parent through the child's "..", checks its
 * device and inode and, under kOrEnterAgain, falls back to EnterAgain; Pop drops the deepest level
 * and clamps first_open_. open_ counts the descriptors actually held and changes only through
 * Opened and Close; peak_open_ records its maximum.
 */
#include "sys/tree_descent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "sys/files.h"

namespace ulvane::sys {

namespace {

constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY;

DirectoryIdentity IdentityOf(const struct stat& st) {
  return {.device = st.st_dev, .inode = st.st_ino};
}

}  // namespace

base::Result<UniqueFd> OpenToList(int dir_fd, const char* name) {
  return OpenAt(dir_fd, name, kListFlags);
}

// A budget below 2 becomes 2, so the first level and the deepest can both stay open.
TreeDescent::TreeDescent(int max_open, ClimbRule rule)
    : max_open_(std::max(max_open, 2)), rule_(rule) {}

void TreeDescent::Opened() {
  ++open_;
  peak_open_ = std::max(peak_open_, open_);
}

// Only a valid descriptor is counted down, so open_ matches what is held and closing a closed
// level changes nothing.
void TreeDescent::Close(Level& level) {
  if (level.fd.valid()) {
    level.fd.reset();
    --open_;
  }
}

void TreeDescent::Push(UniqueFd fd, DirectoryIdentity identity, std::string name) {
  levels_.push_back(Level{std::move(fd), identity, std::move(name)});
  Opened();
  // With max_open_ 2: the first push gives open_ 1, the second 2, the third 3, so levels_[1]
  // closes and first_open_ becomes 2. Since max_open_ is at least 2, the level closed is never the
  // first or the one just pushed.
  if (open_ > max_open_) {
    // The shallowest open level below the first; it is got back on the way up.
    Close(levels_[first_open_]);
    ++first_open_;
  }
}

base::Status TreeDescent::ReopenParent() {
  if (levels_.size() < 2) return {};
  const size_t index = levels_.size() - 2;
  Level& parent = levels_[index];
  // Already open: nothing is reopened, so nothing is counted.
  if (parent.fd.valid()) return {};
  // A closed child has no ".." to open, so this error stands unless EnterAgain succeeds.
  base::Status back = base::Fail(base::Error::FromErrno(EBADF));
  if (const Level& child = levels_.back(); child.fd.valid()) {
    back = [&]() -> base::Status {
      auto fd = OpenToList(child.fd.get(), "..");
      if (!fd) return base::Fail(fd.error());
      auto st = StatOpen(fd->get());
      if (!st) return base::Fail(st.error());
      if (IdentityOf(*st) != parent.identity) {
        return base::Fail(base::Error("another directory in its place"));
      }
      parent.fd = std::move(*fd);
      return {};
    }();
  }
  if (!back && rule_ == ClimbRule::kOrEnterAgain) back = EnterAgain(index);
  if (!back) return back;
  // The parent is at size - 2 and first_open_ was size - 1, so lowering it to index keeps the open
  // window contiguous; open_ may now be one above max_open_ until Pop.
  Opened();
  first_open_ = std::min(first_open_, index);
  return {};
}

// Gets level `index` back by entering the names again from the nearest open level above it.
base::Status TreeDescent::EnterAgain(size_t index) {
  // Example: levels 1 and 2 closed, index 2: the scan stops at ancestor 1, steps up to level 0,
  // and opens names 1 then 2 from it. Only the last descriptor is kept; the levels in between stay
  // closed.
  size_t ancestor = index;
  while (ancestor > 0 && !levels_[ancestor - 1].fd.valid()) --ancestor;
  if (ancestor == 0) return base::Fail(base::Error::FromErrno(EBADF));  // the first stays open
  --ancestor;
  UniqueFd fd;
  int from = levels_[ancestor].fd.get();
  for (size_t i = ancestor + 1; i <= index; ++i) {
    auto next = OpenToList(from, levels_[i].name.c_str());
    if (!next) return base::Fail(next.error());
    fd = std::move(*next);
    auto st = StatOpen(fd.get());
    if (!st) return base::Fail(st.error());
    if (IdentityOf(*st) != levels_[i].identity) {
      return base::Fail(base::Error("another directory in its place"));
    }
    from = fd.get();
  }
  levels_[index].fd = std::move(fd);
  return {};
}

void TreeDescent::Pop() {
  Close(levels_.back());
  levels_.pop_back();
  // Keep the window of open levels (first_open_ up to the deepest) within the stack.
  first_open_ = std::min(first_open_, std::max<size_t>(levels_.size(), 1));
}

bool DirectoryListing::Fill() {
  auto n = ReadDirectoryRecords(fd_, buffer_, size_);
  if (!n) {
    error_ = n.error().errno_code();
    return false;
  }
  filled_ = *n;
  offset_ = 0;
  // A read of zero bytes is the end of the directory.
  return filled_ > 0;
}

bool DirectoryListing::Next(const char** name, unsigned char* type) {
  while (offset_ < filled_) {
    const char* record = buffer_ + offset_;
    unsigned short length;
    // memcpy reads d_reclen without the record having to be aligned for dirent64; offset_ advances
    // before the "." and ".." check, so those records are stepped over too.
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

ListingBuffer::ListingBuffer(size_t size_bytes)
    : size(std::max<size_t>(size_bytes, 4096)), bytes(new char[size]) {}

}  // namespace ulvane::sys
