// Where a repository lives: the rules that turn the repository root and a directory name into
// the path the agent creates and names in key lines, and keep it strictly below the root and out
// of the trash. Pure text functions: no file access, no failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ulvane::apply {

// The repository root and a directory name joined by "/" and cleaned: empty when both are empty,
// the cleaned directory when the root is empty.
std::string RepositoryPath(std::string_view repo_root, std::string_view directory);

// Whether `path` (a RepositoryPath result) lies strictly below the cleaned `repo_root`. With an
// empty root the path is relative to the working directory and must not be empty, ".", climb out
// with "..", or be absolute. A repository that fails this test gets neither a directory nor key
// lines: the server must not reach the root itself or anything outside it.
bool IsBelowRepoRoot(std::string_view repo_root, std::string_view path);

// The path of the repository directory the agent creates and names in key lines for `directory`:
// RepositoryPath(repo_root, directory) when it lies below the root (IsBelowRepoRoot), nothing
// when it does not or when the root or the directory holds a NUL byte, since the kernel would take
// "shared\0tenant2" for "shared". Nothing either for a directory inside the trash folder
// (base::kTrashDirectory): what waits there for its purge stays out of every client's reach. A
// repository without a path gets neither a directory nor key lines.
std::optional<std::string> ManagedRepositoryPath(std::string_view repo_root,
                                                 std::string_view directory);

// The part of `path` below the cleaned `root`; `path` must have passed IsBelowRepoRoot.
std::string_view BelowRoot(std::string_view root, std::string_view path);

}  // namespace ulvane::apply
