#pragma once

#include <string>

#include "base/error.h"
#include "sys/unique_fd.h"

namespace ulvane::sys {

// Removes `path` and everything below it, like `rm -rf`, but safe against links and deep trees:
//  - symbolic links are never followed: a link anywhere in the tree, `path` itself included, is
//    removed as a link, also when a directory is replaced by a link while the removal runs
//    (every step goes through directory descriptors opened with O_NOFOLLOW, never through path
//    strings below `path`); the directories leading to `path` are resolved normally;
//  - an entry that cannot be removed does not stop the removal of the rest; the first failure is
//    reported, as "<operation> <path of the entry>: <errno text>" with the errno in the chain;
//  - the number of open descriptors stays below a small bound whatever the depth, so a tree
//    10,000 levels deep goes under the usual limit of 1024 open files;
//  - a directory that is moved while the removal works below it stops the removal with an
//    error rather than let it continue in a directory outside the tree.
// A `path` that does not exist is success. A `path` whose last element is "." or ".." or that
// names "/" is refused with EINVAL, and so is one holding a NUL byte (the kernel would read it
// only up to the NUL: another path than the text names), shown quoted in that message.
[[nodiscard]] base::Status RemoveTree(const std::string& path);

// The same removal of the entry `name` of the directory open at `dir` (any descriptor of a
// directory, O_PATH handles included), which is used as it is, never looked up again by path.
// `shown` is the entry's path for messages only. `name` must be one entry: "", ".", ".." and
// names holding a "/" or a NUL byte are refused with EINVAL. An entry that does not exist is
// success.
[[nodiscard]] base::Status RemoveTreeAt(const UniqueFd& dir, const std::string& name,
                                        const std::string& shown);

}  // namespace ulvane::sys
