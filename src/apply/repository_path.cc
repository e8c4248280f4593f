#include "apply/repository_path.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"

namespace ulvane::apply {

std::string RepositoryPath(std::string_view repo_root, std::string_view directory) {
  if (repo_root.empty() && directory.empty()) return "";
  if (repo_root.empty()) return base::CleanPath(directory);
  std::string joined;
  joined.reserve(repo_root.size() + 1 + directory.size());
  joined.append(repo_root).append("/").append(directory);
  return base::CleanPath(joined);
}

bool IsBelowRepoRoot(std::string_view repo_root, std::string_view path) {
  std::string root = repo_root.empty() ? std::string(".") : base::CleanPath(repo_root);
  std::string_view rest = path;
  if (root == ".") {
    if (rest.starts_with('/')) return false;
  } else if (root == "/") {
    if (!rest.starts_with('/')) return false;
    rest.remove_prefix(1);
  } else {
    if (rest.size() <= root.size() || !rest.starts_with(root) || rest[root.size()] != '/') {
      return false;
    }
    rest.remove_prefix(root.size() + 1);
  }
  // `path` is clean, so ".." can only stand at its start, and only when it is relative.
  return !rest.empty() && rest != "." && rest != ".." && !rest.starts_with("../");
}

std::optional<std::string> ManagedRepositoryPath(std::string_view repo_root,
                                                 std::string_view directory) {
  if (base::ContainsNul(repo_root) || base::ContainsNul(directory)) return std::nullopt;
  std::string path = RepositoryPath(repo_root, directory);
  if (!IsBelowRepoRoot(repo_root, path)) return std::nullopt;
  // The trash keeps destroyed repositories out of every client's reach until their time: a
  // server that could name a repository inside it could grant a key that deletes the archives
  // there, and the grace period would protect nothing.
  const std::string root = base::CleanPath(repo_root);
  std::string_view below = path;
  if (root == "/") {
    below.remove_prefix(1);
  } else if (root != ".") {
    below.remove_prefix(root.size() + 1);
  }
  if (below.substr(0, below.find('/')) == base::kTrashDirectory) return std::nullopt;
  return path;
}

std::string_view BelowRoot(std::string_view root, std::string_view path) {
  if (root == ".") return path;
  if (root == "/") return path.substr(1);
  return path.substr(root.size() + 1);
}

}  // namespace ulvane::apply
